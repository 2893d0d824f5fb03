import assert from "node:assert/strict";
import { request as httpsRequest } from "node:https";
import { connect } from "node:net";
import { after, afterEach, before, describe, it } from "node:test";
import { baseFixture, Client, contentDigest, DOCS, errorCode, idOf, startClient } from "./helpers.js";

interface Trace {
  status: number | null;
  headersAt: number | null;
  bytes: number;
  firstByteAt: number | null;
  endAt: number | null;
  error: string | null;
  doneAt: number;
}

/** Follows one GET event by event, giving up after `limitMs`, so a test sees where an exchange stopped. */
function trace(c: Client, path: string, token: string, limitMs: number): Promise<Trace> {
  const start = Date.now();
  const t: Trace = { status: null, headersAt: null, bytes: 0, firstByteAt: null, endAt: null, error: null, doneAt: 0 };
  return new Promise((resolve) => {
    const finish = () => {
      t.doneAt = Date.now() - start;
      resolve(t);
    };
    const req = httpsRequest(
      { host: "127.0.0.1", port: c.server.port, path, headers: { authorization: `Bearer ${token}` }, ca: c.server.caPem, agent: false },
      (res) => {
        t.status = res.statusCode ?? null;
        t.headersAt = Date.now() - start;
        res.on("data", (chunk: Buffer) => {
          t.firstByteAt ??= Date.now() - start;
          t.bytes += chunk.length;
        });
        res.on("end", () => {
          t.endAt = Date.now() - start;
          finish();
        });
        res.on("error", (e) => {
          t.error ??= e.message;
          finish();
        });
        res.on("aborted", () => {
          t.error ??= "aborted";
        });
      },
    );
    req.setTimeout(limitMs, () => {
      t.error ??= "timeout";
      req.destroy();
      finish();
    });
    req.on("error", (e) => {
      t.error ??= (e as NodeJS.ErrnoException).code ?? e.message;
      finish();
    });
    req.end();
  });
}

describe("injected faults", () => {
  let c: Client;
  let token: string;
  let download: string;
  before(async () => {
    c = await startClient();
    token = c.token("alice");
    download = `/datarooms/downloadfile?fileId=${idOf(c, "/Projects/big.bin")}`;
  });
  afterEach(() => c.control.restore());
  after(() => c.server.stop());

  it("a status for the next N selected requests, after skipping some, then the real answer", async () => {
    c.control.fault({ route: "GET /api/2/*", status: 500, body: "boom", skip: 1, times: 2 });
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await c.get("/api/2/user", { token })).status);
    assert.deepEqual(statuses, [200, 500, 500, 200]);
    assert.equal((await c.get("/api")).status, 200, "a route outside the pattern is untouched");
  });

  it("selects by query parameter and by GraphQL operation", async () => {
    const other = idOf(c, "/Projects/Docs/readme.txt");
    c.control.fault({ route: "/datarooms/downloadfile", query: { fileId: other }, status: 404 });
    c.control.fault({ operation: "CreateFolder", graphqlError: { code: "folder.name.already.exists", path: ["createFolder"] }, times: 1 });
    assert.equal((await c.get(`/datarooms/downloadfile?fileId=${other}`, { token })).status, 404);
    assert.equal((await c.get(download, { token })).status, 200);
    const refused = await c.gql(token, DOCS.CreateFolder, { name: "N", parentId: idOf(c, "/Projects") });
    assert.deepEqual(refused, {
      errors: [{ message: "domain.errors.detected: folder.name.already.exists", extensions: { code: "folder.name.already.exists", errorType: "DomainError" }, path: ["createFolder"] }],
      data: null,
    });
    assert.equal(c.control.item("/Projects/N"), null, "the refused mutation did not run");
    assert.equal((await c.gql(token, DOCS.getDatarooms, {})).errors, undefined, "other operations pass");
    assert.equal(errorCode(await c.gql(token, DOCS.CreateFolder, { name: "N", parentId: idOf(c, "/Projects") })), undefined, "times: 1");
  });

  it("repeats a full page of a listing for ever, for one folder chosen by its variables; a burst ends by itself", async () => {
    const docs = idOf(c, "/Projects/Docs");
    const projects = idOf(c, "/Projects");
    c.control.fault({ operation: "getContent", variables: { parentId: docs }, repeatPage: true });
    c.control.fault({ operation: "getDatarooms", repeatPage: true });
    const pages = [];
    for (const page of [0, 1, 7]) {
      const answer = (await c.gql(token, DOCS.getContent, { parentId: docs, page: { page, size: 50 } })) as any;
      pages.push(answer.data.listContentFromDataroomOnWhichIHaveAccessV2);
    }
    assert.deepEqual(pages.map((p) => [p.items.length, p.hasAfter]), [[50, true], [50, true], [50, true]]);
    assert.deepEqual(pages[2].items.map((i: { id: string }) => i.id), pages[0].items.map((i: { id: string }) => i.id));
    const rooms = (await c.gql(token, DOCS.getDatarooms, { page: { page: 3, size: 100 } })) as any;
    assert.equal(rooms.data.listDataroomsOnWhichIHaveAccess.length, 100);
    const other = (await c.gql(token, DOCS.getContent, { parentId: projects, page: { page: 0, size: 50 } })) as any;
    assert.equal(other.data.listContentFromDataroomOnWhichIHaveAccessV2.hasAfter, false, "another folder is untouched");
    c.control.restore();

    c.control.fault({ route: "/graphql", status: 503, forMs: 400 });
    await assert.rejects(c.gql(token, DOCS.getDatarooms, {}), /HTTP 503/);
    await new Promise((resolve) => setTimeout(resolve, 450));
    assert.equal((await c.gql(token, DOCS.getDatarooms, {})).errors, undefined, "the burst is over");
    assert.throws(() => c.control.fault({ operation: "CreateFolder", repeatPage: true }), /repeatPage/);
  });

  it("latency delays the answer", async () => {
    c.control.fault({ route: "GET /api", latencyMs: 300 });
    const start = Date.now();
    assert.equal((await c.get("/api")).status, 200);
    assert.ok(Date.now() - start >= 290);
  });

  it("a stall before the request body holds the exchange unprocessed until restore", async () => {
    c.control.fault({ route: "POST /graphql", stall: { at: "request" } });
    const pending = c.gql(token, DOCS.CreateFolder, { name: "Held", parentId: idOf(c, "/Projects") });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(c.control.item("/Projects/Held"), null);
    assert.equal(c.control.requests({ operation: "CreateFolder" }).at(-1)?.outcome, "pending");
    await c.control.restore();
    assert.ok((await pending).data.createFolder.id);
    assert.ok(c.control.item("/Projects/Held"));
  });

  it("a stall after the route ran keeps the answer back while the change has happened", async () => {
    c.control.fault({ route: "POST /graphql", stall: { at: "response" } });
    const answer = c.request("POST", "/graphql", {
      token,
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ operationName: "CreateFolder", query: DOCS.CreateFolder, variables: { name: "Done", parentId: idOf(c, "/Projects") } }),
      timeoutMs: 300,
    });
    await assert.rejects(answer, /timed out/);
    assert.ok(c.control.item("/Projects/Done"), "the folder exists although no answer came");
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(c.control.requests({ operation: "CreateFolder" }).at(-1)?.outcome, "aborted");
  });

  it("stalls after the headers or before the end of the body, for a given time", async () => {
    c.control.fault({ route: "/datarooms/downloadfile", stall: { at: "body", ms: 400 }, times: 1 });
    const body = await trace(c, download, token, 3000);
    assert.equal(body.status, 200);
    assert.ok(body.headersAt! < 300, `headers at ${body.headersAt}`);
    assert.ok(body.firstByteAt! >= 380, `first byte at ${body.firstByteAt}`);
    assert.equal(body.bytes, 200_000);
    c.control.fault({ route: "/datarooms/downloadfile", stall: { at: "end" } });
    const end = await trace(c, download, token, 600);
    assert.equal(end.bytes, 200_000, "every byte arrived");
    assert.equal(end.endAt, null);
    assert.equal(end.error, "timeout");
  });

  it("drops the connection on arrival, within the request body, or within the answer's body", async () => {
    c.control.fault({ route: "GET /api/2/user", drop: { at: "request" }, times: 1 });
    await assert.rejects(c.get("/api/2/user", { token }), /socket hang up|ECONNRESET/);
    assert.equal(c.control.requests({ path: "/api/2/user" }).at(-1)?.outcome, "dropped");

    const s = (await c.gql(token, DOCS.registerFileV2, {
      fileInput: { contentSize: 100_000, name: "cut.bin", parentId: idOf(c, "/Projects"), uploadStrategy: "KEEP_BOTH", uploadSource: "UPLOAD" },
    })).data.registerFileV2;
    c.control.fault({ route: "PUT /api/storage/**", drop: { at: "requestBody", afterBytes: 10_000 }, times: 1 });
    const part = Buffer.alloc(100_000, 5);
    const put = () => c.request("PUT", `${s.uploadPartUrl}/1`, { headers: { "x-upload-permit": s.uploadPermit, "content-digest": contentDigest(part) }, body: part });
    await assert.rejects(put(), /socket hang up|ECONNRESET|EPIPE/);
    assert.deepEqual(c.control.model().uploads.find((u) => u.fileId === s.fileId)!.committedParts, []);
    assert.equal((await put()).status, 200);

    c.control.fault({ route: "/datarooms/downloadfile", drop: { at: "response", afterBytes: 50_000 } });
    const cut = await trace(c, download, token, 3000);
    assert.equal(cut.status, 200);
    assert.equal(cut.bytes, 50_000);
    assert.equal(cut.endAt, null);
    assert.ok(cut.error, "the body ended before its length");
  });

  it("reshapes a download's body: cut short or carried on, announced or not", async () => {
    const whole = await c.get(download, { token });
    for (const [length, contentLength] of [[3, true], [3, false], [200_074, true], [0, false]] as const) {
      c.control.fault({ route: "/datarooms/downloadfile", reshape: { length, contentLength }, times: 1 });
      const answer = await c.get(download, { token });
      assert.equal(answer.status, 200);
      assert.equal(answer.body.length, length);
      assert.equal(answer.headers["content-length"], contentLength ? String(length) : undefined);
      const kept = Math.min(length, whole.body.length);
      assert.ok(answer.body.subarray(0, kept).equals(whole.body.subarray(0, kept)), "the route's own bytes first");
    }
    assert.throws(() => c.control.fault({ route: "/datarooms/downloadfile", reshape: { length: -1 } }), /reshape.length/);
  });

  it("trickles an answer, or reads a request body, at the given rate", async () => {
    c.control.fault({ route: "/datarooms/downloadfile", trickle: { bytesPerSecond: 40_000, chunkSize: 4000 }, times: 1 });
    const slow = await trace(c, download, token, 10_000);
    assert.equal(slow.bytes, 200_000);
    assert.ok(slow.endAt! >= 4500, `200 kB at 40 kB/s took ${slow.endAt} ms`);
    c.control.fault({ route: "POST /datarooms/upload/file", trickle: { bytesPerSecond: 4000, direction: "request" }, times: 1 });
    const start = Date.now();
    const answer = await c.request("POST", "/datarooms/upload/file?fileId=none", { token, headers: { "content-type": "application/octet-stream" }, body: Buffer.alloc(3000) });
    assert.equal(answer.status, 404);
    assert.ok(Date.now() - start >= 700, "reading 3000 bytes at 4000 B/s takes about 0.75 s");
  });

  it("answers early, before the request body is read, and then stops reading", async () => {
    c.control.fault({ route: "POST /datarooms/upload/file", status: 200, body: {}, early: true, times: 1 });
    const size = 32 * 1024 * 1024;
    const outcome = await new Promise<{ status: number | undefined; bodyDone: boolean }>((resolve, reject) => {
      const req = httpsRequest({
        host: "127.0.0.1", port: c.server.port, method: "POST", path: "/datarooms/upload/file?fileId=none", ca: c.server.caPem, agent: false,
        headers: { authorization: `Bearer ${token}`, "content-type": "application/octet-stream", "content-length": String(size) },
      }, (res) => {
        resolve({ status: res.statusCode, bodyDone: req.writableFinished });
        req.destroy();
      });
      req.on("error", (e) => (req.destroyed ? undefined : reject(e)));
      req.end(Buffer.alloc(size, 1));
    });
    assert.deepEqual(outcome, { status: 200, bodyDone: false });
    await new Promise((r) => setTimeout(r, 100));
    const logged = c.control.requests({ path: "/datarooms/upload/file" }).at(-1)!;
    assert.ok(logged.requestBytes < size, `read ${logged.requestBytes} bytes`);
  });

  it("refuses a bad rule", () => {
    assert.throws(() => c.control.fault({ route: "/api", latencyMs: 1, early: true }), /early/);
    assert.throws(() => c.control.fault({ route: "/api", status: 500, drop: { at: "request" } }), /one of/);
    assert.throws(() => c.control.fault({ status: 500 }), /route or operation/);
    assert.throws(() => c.control.fault({ route: "/api", stall: { at: "later" as "body" } }), /stall.at/);
  });
});

describe("an unreachable server", () => {
  let c: Client;
  before(async () => {
    c = await startClient(baseFixture(), { controlPort: 0 });
  });
  after(() => c.server.stop());

  const tcpOutcome = (port: number) =>
    new Promise<string>((resolve) => {
      const socket = connect(port, "127.0.0.1");
      socket.on("connect", () => {
        socket.destroy();
        resolve("connected");
      });
      socket.on("error", (e: NodeJS.ErrnoException) => resolve(e.code ?? e.message));
    });

  it("refuses connections on its port, then answers again on the same port", async () => {
    const port = c.server.port;
    c.control.unreachable({ mode: "refuse" });
    assert.equal(await tcpOutcome(port), "ECONNREFUSED");
    await assert.rejects(c.get("/api"), /ECONNREFUSED/);
    const viaControlPort = await fetchJson(`${c.server.controlUrl}/__control/model`);
    assert.ok(Array.isArray(viaControlPort.datarooms), "the control port keeps answering");
    await c.control.restore();
    assert.equal((await c.get("/api")).status, 200);
    assert.equal(c.server.port, port);
  });

  it("accepts connections and never answers, for a while", async () => {
    c.control.unreachable({ mode: "blackhole", ms: 700 });
    const start = Date.now();
    await assert.rejects(c.get("/api", { timeoutMs: 300 }), /timed out/);
    const later = await c.get("/api", { timeoutMs: 3000 }).catch(() => c.get("/api"));
    assert.equal(later.status, 200);
    assert.ok(Date.now() - start >= 300);
  });

  it("goes down by the HTTP control API too and comes back by the control port", async () => {
    const answer = await c.request("POST", "/__control/unreachable", { headers: { "content-type": "application/json" }, body: JSON.stringify({ mode: "refuse" }) });
    assert.equal(answer.status, 200);
    await new Promise((r) => setTimeout(r, 50));
    await assert.rejects(c.get("/api"), /ECONNREFUSED/);
    await fetchJson(`${c.server.controlUrl}/__control/restore`, "POST");
    assert.equal((await c.get("/api")).status, 200);
  });
});

async function fetchJson(url: string, method = "GET"): Promise<any> {
  const { request } = await import("node:http");
  return new Promise((resolve, reject) => {
    const req = request(url, { method }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (d: Buffer) => chunks.push(d));
      res.on("end", () => resolve(JSON.parse(Buffer.concat(chunks).toString("utf8"))));
    });
    req.on("error", reject);
    req.end();
  });
}
