import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { Agent, request as httpsRequest } from "node:https";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { createControlClient, startFakeServer } from "../index.js";
import { baseFixture, Client, DOCS, idOf, listNames, startClient } from "./helpers.js";

const packageDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");

describe("the request log", () => {
  let c: Client;
  before(async () => {
    c = await startClient();
  });
  after(() => c.server.stop());

  it("records method, path, query, operation, variables, headers, user, status and timing; control calls are not logged", async () => {
    const token = c.token("alice");
    const since = c.control.lastRequestSeq();
    const room = idOf(c, "/Projects");
    await c.gql(token, DOCS.CreateFolder, { name: "Logged", parentId: room });
    await c.get(`/datarooms/downloadfile?fileId=${idOf(c, "/Projects/big.bin")}&x=1&x=2`, { token, headers: { "user-agent": "Vaultbays-Drive-App" } });
    await c.get("/__control/model");
    const [gql, dl, ...rest] = c.control.requests({ since });
    assert.equal(rest.length, 0);
    assert.deepEqual(
      [gql!.method, gql!.path, gql!.operation, gql!.variables, gql!.user, gql!.status, gql!.outcome],
      ["POST", "/graphql", "CreateFolder", { name: "Logged", parentId: room }, "alice", 200, "answered"],
    );
    assert.equal(gql!.headers["authorization"], `Bearer ${token}`);
    assert.deepEqual(dl!.query, { fileId: idOf(c, "/Projects/big.bin"), x: ["1", "2"] });
    assert.equal(dl!.headers["user-agent"], "Vaultbays-Drive-App");
    assert.equal(dl!.responseBytes, 200_000);
    assert.ok(dl!.durationMs !== null && dl!.durationMs >= 0);
    assert.ok(Date.parse(dl!.at) >= Date.parse(gql!.at));
    assert.deepEqual(c.control.requests({ since, operation: "CreateFolder" }).map((r) => r.seq), [gql!.seq]);
    c.control.clearRequests();
    assert.deepEqual(c.control.requests(), []);
  });
});

describe("the connection count", () => {
  let c: Client;
  before(async () => {
    c = await startClient();
  });
  after(() => c.server.stop());

  // One GET over the given agent (none: a connection of its own), trusting the CA or not.
  const get = (agent: Agent | false, trusted = true) =>
    new Promise<number>((resolve, reject) => {
      const req = httpsRequest(
        { host: "127.0.0.1", port: c.server.port, path: "/api", agent, ...(trusted ? { ca: c.server.caPem } : {}) },
        (res) => {
          res.resume();
          res.on("end", () => resolve(res.statusCode ?? 0));
        },
      );
      req.on("error", reject);
      req.end();
    });

  it("counts accepted TLS connections, not requests, from the last reset on", async () => {
    c.control.reset();
    assert.deepEqual(c.control.connections(), { accepted: 0 });
    for (let i = 0; i < 3; i++) assert.equal(await get(false), 200);
    assert.equal(c.control.connections().accepted, 3, "one connection per request without an agent");
    const kept = new Agent({ keepAlive: true, maxSockets: 1 });
    try {
      for (let i = 0; i < 4; i++) assert.equal(await get(kept), 200);
    } finally {
      kept.destroy();
    }
    assert.equal(c.control.connections().accepted, 4, "four requests over one kept connection count once");
    // A client that does not trust the server never completes the handshake.
    await assert.rejects(get(false, false));
    assert.equal(c.control.connections().accepted, 4);
    // Over the control interface too, by HTTP.
    const control = createControlClient({ url: c.server.url, ca: c.server.caPem });
    assert.deepEqual(await control.connections(), { accepted: 5 });
    c.control.reset();
    assert.equal(c.control.connections().accepted, 0);
  });
});

describe("changes on the server side", () => {
  let c: Client;
  let token: string;
  before(async () => {
    c = await startClient();
    token = c.token("alice");
  });
  after(() => c.server.stop());

  it("create, rename, move, delete and new versions show in the listings and item reads", async () => {
    const projects = idOf(c, "/Projects");
    const docs = idOf(c, "/Projects/Docs");
    const folder = c.control.createFolder({ parent: "/Projects", name: "Incoming", public: true });
    const file = c.control.createFile({ parent: folder.id, name: "scan.txt", content: "scan", lastModified: "2024-06-01T00:00:00Z" });
    assert.equal(c.control.item(file.id)!.lastModified, Date.parse("2024-06-01T00:00:00Z"));
    assert.equal(c.control.item(file.id)!.publiclyShared, true);
    c.control.rename({ item: "/Projects/Incoming/scan.txt", name: "scan-1.txt" });
    c.control.move({ item: file.id, parent: "/Projects/Docs" });
    assert.deepEqual(await listNames(c, token, docs), ["Deep", "readme.txt", "scan-1.txt"]);
    const version = c.control.newVersion({ item: file.id, size: 5000 });
    assert.equal(version.path, "/Projects/Docs/scan-1.txt");
    const listed = (await c.gql(token, DOCS.getContent, { parentId: docs, fileStates: ["ACCESSIBLE"] })).data.listContentFromDataroomOnWhichIHaveAccessV2.items;
    const entry = listed.find((i: { name: string }) => i.name === "scan-1.txt");
    assert.deepEqual([entry.id, entry.size, entry.fileVersionInformation.fileVersion], [version.id, 5000, 2]);
    c.control.delete({ item: "/Projects/Incoming" });
    assert.equal((await listNames(c, token, projects)).includes("Incoming"), false);
    c.control.setFileState({ item: version.id, fileState: "SHARED" });
    const read = await c.gql(token, DOCS.dataroomContentItem, { id: version.id });
    assert.equal(read.data.dataroomContentItemV2.fileState, "SHARED");
  });

  it("data rooms come, are renamed, shared publicly and go", async () => {
    const room = c.control.createDataroom({ name: "Fresh", roles: { alice: ["OWNER"] }, children: [{ type: "file", name: "a.txt", content: "a" }] });
    c.control.renameDataroom({ dataroom: room.id, name: "Renamed" });
    c.control.setPublic({ item: room.id, public: true });
    const listed = (await c.gql(token, DOCS.getDatarooms, {})).data.listDataroomsOnWhichIHaveAccess;
    assert.deepEqual(listed.find((d: { id: string }) => d.id === room.id), {
      id: room.id, name: "Renamed", encrypted: false, createdAt: listed.find((d: { id: string }) => d.id === room.id).createdAt, totalFileSize: 1,
      accessRolesAssignedToMeV2: [{ accessRoleName: "OWNER", forDataroom: true }], publicLink: { isPubliclyShared: true },
    });
    assert.deepEqual((await c.gql(token, DOCS.getContent, { parentId: room.id })).data.listContentFromDataroomOnWhichIHaveAccessV2.items[0].publicLink, { isPubliclyShared: true });
    c.control.deleteDataroom({ dataroom: "/Renamed" });
    assert.equal((await c.gql(token, DOCS.getDatarooms, {})).data.listDataroomsOnWhichIHaveAccess.some((d: { id: string }) => d.id === room.id), false);
  });

  it("a whole tree made at once shows in the listings, and a name taken beside it is refused", async () => {
    const made = c.control.createTree({
      parent: "/Projects",
      children: [{ type: "folder", name: "Bulk", children: [{ type: "folder", name: "Inner", children: [{ type: "file", name: "x.txt", size: 3 }] }] }],
    });
    assert.deepEqual(made, { items: 3 });
    assert.deepEqual(await listNames(c, token, idOf(c, "/Projects/Bulk/Inner")), ["x.txt"]);
    assert.equal(c.control.item("/Projects/Bulk/Inner/x.txt")!.size, 3);
    assert.throws(() => c.control.createTree({ parent: "/Projects", children: [{ type: "folder", name: "Bulk" }] }), /folder\.name\.already\.exists/);
    c.control.delete({ item: "/Projects/Bulk" });
  });

  it("refuses what the model does not allow, with the server's code", () => {
    assert.throws(() => c.control.createFolder({ parent: "/Projects", name: "docs" }), /folder\.name\.already\.exists/);
    assert.throws(() => c.control.move({ item: "/Projects/Docs", parent: "/Projects/Docs/Deep" }), /can\.not\.move\.folder\.into\.subfolder/);
    assert.throws(() => c.control.rename({ item: "/Nowhere/x", name: "y" }), /file\.not\.found/);
  });
});

describe("reset and stable ids", () => {
  it("reset brings the fixture back, drops tokens and faults, and ids are the same on every start", async () => {
    const a = await startClient();
    const b = await startClient();
    try {
      assert.equal(idOf(a, "/Projects/Docs/readme.txt"), idOf(b, "/Projects/Docs/readme.txt"));
      const token = a.token("alice");
      a.control.delete({ item: "/Projects/Docs" });
      a.control.fault({ route: "/api", status: 500 });
      a.control.reset();
      assert.ok(a.control.item("/Projects/Docs"));
      assert.equal((await a.get("/api")).status, 200);
      assert.equal((await a.get("/api/2/user", { token })).status, 401);
      a.control.reset({ users: [{ username: "zed" }], datarooms: [{ name: "Only", roles: { zed: ["OWNER"] } }] });
      assert.deepEqual(a.control.model().datarooms.map((d) => d.name), ["Only"]);
    } finally {
      await a.server.stop();
      await b.server.stop();
    }
  });
});

describe("the HTTP control API", () => {
  it("offers the same operations, on the main port and on the control port", async () => {
    const server = await startFakeServer({ fixture: baseFixture(), controlPort: 0 });
    try {
      for (const remote of [createControlClient({ url: server.url, caFile: server.caFile }), createControlClient({ url: server.controlUrl! })]) {
        await remote.reset();
        const folder = await remote.createFolder({ parent: "/Projects", name: "Remote" });
        assert.equal((await remote.item("/Projects/Remote"))!.id, folder.id);
        const t = await remote.createToken("alice");
        const client = new Client(server);
        assert.equal((await client.get("/api/2/user", { token: t.access_token })).status, 200);
        assert.deepEqual(await remote.expireTokens({ accessToken: t.access_token }), { expired: 1 });
        const fault = await remote.fault({ route: "/api", status: 503, times: 1 });
        assert.equal((await client.get("/api")).status, 503);
        assert.equal((await remote.faults())[0]!.id, fault.id);
        assert.ok((await remote.requests({ path: "/api" })).length >= 1);
        assert.equal((await remote.content("/Projects/Docs/readme.txt"))!.toString(), "hello world");
        await remote.settings({ apiLevels: ["2"] });
        assert.deepEqual((await client.get("/api")).json, { apiLevels: ["2"] });
        await assert.rejects(remote.createFolder({ parent: "/Projects", name: "remote" }), /409: folder\.name\.already\.exists/);
      }
    } finally {
      await server.stop();
    }
    assert.equal(existsSync(server.caFile), false, "the temporary CA file goes with the server");
  });
});

describe("the command line", () => {
  it("prints the URL, writes the CA, serves the demo fixture and stops on SIGTERM", async () => {
    const dir = mkdtempSync(join(tmpdir(), "fake-cli-"));
    const caOut = join(dir, "ca.pem");
    const child = spawn(process.execPath, [join(packageDir, "dist", "cli.js"), "--fixture", join(packageDir, "fixtures", "demo.json"), "--port", "0", "--ca-out", caOut], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    try {
      const url = await new Promise<string>((resolve, reject) => {
        let out = "";
        child.stdout.on("data", (d: Buffer) => {
          out += d.toString();
          if (out.includes("\n")) resolve(out.split("\n")[0]!);
        });
        child.on("exit", (code) => reject(new Error(`exited with ${code}`)));
      });
      assert.match(url, /^https:\/\/127\.0\.0\.1:\d+$/);
      const remote = createControlClient({ url, caFile: caOut });
      const model = await remote.model();
      assert.deepEqual(model.datarooms.map((d) => [d.name, d.roles["demo"]]), [
        ["Project Aurora", ["OWNER"]],
        ["Finance 2024", ["EDITOR"]],
        ["Board Minutes", ["VIEWER"]],
      ]);
      assert.ok(model.items.some((i) => i.type === "FOLDER" && i.public));
      assert.ok(model.items.some((i) => i.size > 16 * 1024 * 1024), "a file larger than one 16 MiB block");
      assert.ok(readFileSync(caOut, "utf8").startsWith("-----BEGIN CERTIFICATE-----"));
      const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
      child.kill("SIGTERM");
      assert.equal(await exited, 0);
    } finally {
      if (child.exitCode === null) child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("signs the demo user in through the login form", async () => {
    const server = await startFakeServer({ fixture: join(packageDir, "fixtures", "demo.json") });
    try {
      const c = new Client(server);
      const form = new URLSearchParams({
        client_id: "vaultbays-drive-client", response_type: "code", redirect_uri: "vaultbays-drive://callback", state: "s",
        scope: "openid UI_USER", username: "demo", password: "vaultbays-demo", action: "approve",
      });
      const answer = await c.request("POST", "/oauth2/authorize", { headers: { "content-type": "application/x-www-form-urlencoded" }, body: form.toString() });
      assert.equal(answer.status, 302);
      assert.match(String(answer.headers.location), /^vaultbays-drive:\/\/callback\?code=[^&]+&state=s$/);
    } finally {
      await server.stop();
    }
  });
});
