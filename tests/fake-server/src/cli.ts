#!/usr/bin/env node
import { parseArgs } from "node:util";
import { startFakeServer, StartOptions } from "./index.js";

const usage = `Usage: node dist/cli.js --fixture <file> [--port <n>] [--ca-out <file>] [--control-port <n>] [--tls-dir <dir>] [--json]

Starts the Vaultbays fake server on https://127.0.0.1 and prints its URL on the first line of
standard output (or, with --json, one JSON object with url, caFile, controlUrl and spkiHash).
Runs until it receives SIGINT or SIGTERM.`;

async function main(): Promise<void> {
  const { values } = parseArgs({
    options: {
      fixture: { type: "string" },
      port: { type: "string" },
      "ca-out": { type: "string" },
      "control-port": { type: "string" },
      "tls-dir": { type: "string" },
      json: { type: "boolean" },
      help: { type: "boolean" },
    },
  });
  if (values.help) {
    console.log(usage);
    return;
  }
  const port = (text: string | undefined, name: string): number | undefined => {
    if (text === undefined) return undefined;
    const n = Number(text);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`--${name} must be a port number`);
    return n;
  };
  const options: StartOptions = {};
  if (values.fixture) options.fixture = values.fixture;
  const mainPort = port(values.port, "port");
  if (mainPort !== undefined) options.port = mainPort;
  const controlPort = port(values["control-port"], "control-port");
  if (controlPort !== undefined) options.controlPort = controlPort;
  if (values["ca-out"]) options.caFile = values["ca-out"];
  if (values["tls-dir"]) options.tlsDir = values["tls-dir"];

  const server = await startFakeServer(options);
  if (values.json) {
    console.log(JSON.stringify({ url: server.url, caFile: server.caFile, controlUrl: server.controlUrl, spkiHash: server.spkiHash }));
  } else {
    console.log(server.url);
    console.error(`CA certificate: ${server.caFile}`);
    console.error(`Control API: ${server.url}/__control${server.controlUrl ? ` and ${server.controlUrl}/__control` : ""}`);
  }
  const stop = async () => {
    await server.stop();
    process.exit(0);
  };
  process.on("SIGINT", () => void stop());
  process.on("SIGTERM", () => void stop());
}

main().catch((e: Error) => {
  console.error(`fake server: ${e.message}`);
  console.error(usage);
  process.exit(2);
});
