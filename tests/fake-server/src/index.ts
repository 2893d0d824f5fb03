import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Control } from "./control.js";
import type { Fixture } from "./fixture.js";
import { FakeHttpsServer } from "./server.js";
import { ServerState } from "./state.js";
import { generateTls, tlsInFolder } from "./tls.js";

export interface StartOptions {
  /** The fixture object, or the path of a JSON fixture file. */
  fixture?: Fixture | string;
  /** Port on 127.0.0.1; 0 or absent picks a free one. */
  port?: number;
  /** Also serve the control API alone over plain HTTP on this port (0 picks one); off when absent. */
  controlPort?: number;
  /** Write the test CA certificate here; a temporary file (removed by stop) when absent. */
  caFile?: string;
  /** Keep the CA and server certificate in this folder and reuse them on the next start. */
  tlsDir?: string;
}

export interface FakeServer {
  /** https://127.0.0.1:<port>, without a trailing slash: the program's ServerURL. */
  url: string;
  port: number;
  /** PEM file of the test CA that signed the server certificate. */
  caFile: string;
  caPem: string;
  /** Base64 SHA-256 of the server key's SubjectPublicKeyInfo. */
  spkiHash: string;
  /** http://127.0.0.1:<controlPort> when a control port was asked for, else null. */
  controlUrl: string | null;
  control: Control;
  stop(): Promise<void>;
}

export async function startFakeServer(options: StartOptions = {}): Promise<FakeServer> {
  const tls = options.tlsDir ? tlsInFolder(options.tlsDir) : generateTls();
  let url = "";
  const state = new ServerState(() => url);
  state.reset(options.fixture ?? {});
  const server = new FakeHttpsServer(state, tls);
  await server.listen(options.port ?? 0);
  url = `https://127.0.0.1:${server.port}`;
  let controlUrl: string | null = null;
  if (options.controlPort !== undefined) {
    controlUrl = `http://127.0.0.1:${await server.listenControl(options.controlPort)}`;
  }
  let tempDir: string | null = null;
  let caFile = options.caFile;
  if (!caFile) {
    tempDir = mkdtempSync(join(tmpdir(), "vaultbays-fake-ca-"));
    caFile = join(tempDir, "ca.pem");
  }
  writeFileSync(caFile, tls.caPem);
  let stopped = false;
  return {
    url,
    port: server.port,
    caFile,
    caPem: tls.caPem,
    spkiHash: tls.spkiHash,
    controlUrl,
    control: server.control,
    async stop() {
      if (stopped) return;
      stopped = true;
      await server.close();
      state.model.spool.clear();
      if (tempDir) rmSync(tempDir, { recursive: true, force: true });
    },
  };
}

export { Control, CONTROL_PREFIX } from "./control.js";
export type { ContentSource, SettingsPatch, UnreachableMode } from "./control.js";
export { createControlClient } from "./client.js";
export type { ControlClient } from "./client.js";
export type { ActiveFault, FaultRule } from "./faults.js";
export type { Fixture, FixtureDataroom, FixtureItem, FixtureUser, FixtureOAuth, FileState } from "./fixture.js";
export type { ModelSnapshot } from "./model.js";
export type { LoggedRequest, RequestFilter } from "./state.js";
export type { TokenAnswer, AuthorizeMode } from "./oauth.js";
export { CLIENT_ID, REDIRECT_URI, SCOPES } from "./oauth.js";
export { STORAGE_PREFIX } from "./routes.js";
export { generatedContent } from "./content.js";
export { generatedTreeFixture, generatedTreeSize, type GeneratedTreeOptions } from "./generate.js";
