import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { Answer, baseFixture, Client, contentDigest, DOCS, errorCode, idOf, listNames, multipartBody, startClient } from "./helpers.js";

interface Session {
  fileId: string;
  uploadPermit: string;
  partSize: number;
  uploadPartUrl: string;
  completeUploadUrl: string;
  fileVersionInformation: { fileVersionSetId: string; fileVersion: number };
}

function input(parentId: string, name: string, size: number, uploadStrategy = "KEEP_BOTH") {
  return { fileInput: { contentSize: size, fileSystemLastModified: 1700000000000, name, parentId, uploadStrategy, uploadSource: "UPLOAD" } };
}

async function registerV2(c: Client, token: string, parentId: string, name: string, size: number, strategy?: string): Promise<Session> {
  const r = await c.gql(token, DOCS.registerFileV2, input(parentId, name, size, strategy));
  assert.equal(r.errors, undefined, JSON.stringify(r.errors));
  return r.data.registerFileV2;
}

function putPart(c: Client, s: Session, n: number, bytes: Buffer, digest = contentDigest(bytes), permit = s.uploadPermit): Promise<Answer> {
  return c.request("PUT", `${s.uploadPartUrl}/${n}`, {
    headers: { "x-upload-permit": permit, "content-digest": digest, "content-type": "application/octet-stream" },
    body: bytes,
  });
}

function complete(c: Client, s: Session, permit = s.uploadPermit): Promise<Answer> {
  return c.request("POST", s.completeUploadUrl, { headers: { "x-upload-permit": permit } });
}

function abortSession(c: Client, s: Session, permit = s.uploadPermit): Promise<Answer> {
  return c.request("DELETE", s.uploadPartUrl.replace(/\/parts$/, ""), { headers: { "x-upload-permit": permit } });
}

async function uploadParts(c: Client, s: Session, content: Buffer): Promise<void> {
  for (let n = 1; (n - 1) * s.partSize < content.length; n++) {
    const part = content.subarray((n - 1) * s.partSize, n * s.partSize);
    const answer = await putPart(c, s, n, part);
    assert.equal(answer.status, 200, answer.text);
  }
}

function uploadV1(c: Client, token: string, fileId: string, content: Buffer): Promise<Answer> {
  const { body, type } = multipartBody(content);
  return c.request("POST", `/datarooms/upload/file?fileId=${encodeURIComponent(fileId)}`, { token, headers: { "content-type": type }, body });
}

describe("single-request upload (registerFile, POST /datarooms/upload/file)", () => {
  let c: Client;
  let alice: string;
  before(async () => {
    c = await startClient();
    alice = c.token("alice");
  });
  after(() => c.server.stop());

  it("lists the file only once its content has arrived, with exactly those bytes", async () => {
    const docs = idOf(c, "/Projects/Docs");
    const content = randomBytes(70_000);
    const r = await c.gql(alice, DOCS.registerFile, input(docs, "photo.jpg", content.length));
    const { fileId, fileVersionInformation } = r.data.registerFile;
    assert.equal(r.data.registerFile.encrypted, false);
    assert.equal(fileVersionInformation.fileVersion, 1);
    assert.equal((await listNames(c, alice, docs)).includes("photo.jpg"), false, "not listed while pending");
    const answer = await uploadV1(c, alice, fileId, content);
    assert.equal(answer.status, 200, answer.text);
    assert.deepEqual(await listNames(c, alice, docs), ["Deep", "photo.jpg", "readme.txt"]);
    const item = c.control.item("/Projects/Docs/photo.jpg")!;
    assert.deepEqual([item.id, item.size, item.lastModified, item.uploadedBy], [fileId, 70_000, 1700000000000, "alice"]);
    const download = await c.get(`/datarooms/downloadfile?fileId=${fileId}`, { token: alice });
    assert.ok(download.body.equals(content));
  });

  it("accepts an empty file and refuses a body that does not fit the registration", async () => {
    const projects = idOf(c, "/Projects");
    const empty = (await c.gql(alice, DOCS.registerFile, input(projects, "empty.txt", 0))).data.registerFile.fileId;
    assert.equal((await uploadV1(c, alice, empty, Buffer.alloc(0))).status, 200);
    assert.equal(c.control.item("/Projects/empty.txt")!.size, 0);
    const fileId = (await c.gql(alice, DOCS.registerFile, input(projects, "ten.txt", 10))).data.registerFile.fileId;
    const cases: Array<[string, () => Promise<Answer>, number]> = [
      ["wrong size", () => uploadV1(c, alice, fileId, Buffer.alloc(9)), 400],
      ["no file part", () => c.request("POST", `/datarooms/upload/file?fileId=${fileId}`, { token: alice, headers: { "content-type": "multipart/form-data; boundary=b" }, body: "--b--\r\n" }), 400],
      ["not multipart", () => c.request("POST", `/datarooms/upload/file?fileId=${fileId}`, { token: alice, headers: { "content-type": "application/octet-stream" }, body: Buffer.alloc(10) }), 415],
      ["another user", () => uploadV1(c, c.token("bob"), fileId, Buffer.alloc(10)), 403],
      ["unknown file", () => uploadV1(c, alice, "00000000-0000-4000-8000-000000000000", Buffer.alloc(10)), 404],
    ];
    for (const [label, run, status] of cases) assert.equal((await run()).status, status, label);
    assert.equal((await uploadV1(c, alice, fileId, Buffer.alloc(10))).status, 200, "the registration stays usable");
    assert.equal((await uploadV1(c, alice, fileId, Buffer.alloc(10))).status, 409, "but only once");
  });

  it("keeps both files under a free name, or makes a new version that replaces the old id", async () => {
    const docs = idOf(c, "/Projects/Docs");
    const oldId = idOf(c, "/Projects/Docs/readme.txt");
    const oldSet = c.control.item(oldId)!.fileVersionSetId;
    const keep = (await c.gql(alice, DOCS.registerFile, input(docs, "readme.txt", 3))).data.registerFile;
    await uploadV1(c, alice, keep.fileId, Buffer.from("two"));
    assert.equal(c.control.item(keep.fileId)!.name, "readme (1).txt");
    assert.notEqual(keep.fileVersionInformation.fileVersionSetId, oldSet);
    const version = (await c.gql(alice, DOCS.registerFile, input(docs, "README.txt", 5, "VERSIONING"))).data.registerFile;
    assert.deepEqual(version.fileVersionInformation, { fileVersionSetId: oldSet, fileVersion: 2 });
    assert.equal(c.control.item(oldId)!.status, "live", "the old version stays until the new one is whole");
    await uploadV1(c, alice, version.fileId, Buffer.from("third"));
    const listed = (await c.gql(alice, DOCS.getContent, { parentId: docs, fileStates: ["ACCESSIBLE", "SHARED"] })).data
      .listContentFromDataroomOnWhichIHaveAccessV2.items.map((i: { id: string; name: string }) => [i.name, i.id]);
    assert.deepEqual(listed.filter(([n]: [string]) => n.toLowerCase().startsWith("readme")), [
      ["readme (1).txt", keep.fileId],
      ["README.txt", version.fileId],
    ]);
    assert.equal(c.control.find(oldId), null);
    assert.equal(c.control.model().items.find((i) => i.id === oldId)!.status, "superseded");
  });
});

describe("file registration", () => {
  let c: Client;
  before(async () => {
    c = await startClient({ ...baseFixture(), systemConfiguration: { "tavex.reviewing.mimeTypes.allowed": ["image/*", "application/pdf"], "tavex.reviewing.provider.vaas.activated": "true" } });
  });
  after(() => c.server.stop());

  it("refuses with the server's upload error codes", async () => {
    const alice = c.token("alice");
    const projects = idOf(c, "/Projects");
    const deleted = idOf(c, "/Projects/Docs/Deep");
    c.control.delete({ item: deleted });
    const cases: Array<[string, string, Record<string, unknown>, string]> = [
      ["unknown parent", "registerFile", { parentId: "00000000-0000-4000-8000-000000000000" }, "parent.does.not.exist"],
      ["deleted folder", "registerFile", { parentId: deleted }, "folder.does.not.exist"],
      ["viewer only", "registerFile", { parentId: idOf(c, "/Board") }, "user.is.not.authorized.to.register.file"],
      ["no access at all", "registerFileV2", { parentId: projects, token: "nodrive" }, "user.has.no.access.to.dataroom"],
      ["invalid name", "registerFile", { name: "a|b.txt" }, "filename.not.compatible.with.system"],
      ["negative size", "registerFileV2", { contentSize: -1 }, "could.not.register.file.with.this.size"],
      ["quota", "registerFile", { contentSize: 11, token: "bob" }, "not.enough.space.left.in.user.storage.quota"],
      ["encrypted data room, resumable", "registerFileV2", { parentId: idOf(c, "/Vault") }, "resumable.upload.not.supported.for.encrypted.datarooms"],
      ["new version of a folder", "registerFile", { name: "docs", uploadStrategy: "VERSIONING" }, "file.version.error"],
    ];
    for (const [label, op, over, code] of cases) {
      const { token, ...fields } = over as { token?: string };
      const fileInput = { ...input(projects, "new.txt", 5).fileInput, ...fields };
      const r = await c.gql(token ? c.token(token) : alice, op === "registerFile" ? DOCS.registerFile : DOCS.registerFileV2, { fileInput });
      assert.equal(errorCode(r), code, label);
    }
    const encryptedV1 = await c.gql(alice, DOCS.registerFile, input(idOf(c, "/Vault"), "x.txt", 1));
    assert.equal(encryptedV1.data.registerFile.encrypted, true);
  });

  it("answers the virus-scanning switches and the MIME allow-list", async () => {
    const alice = c.token("alice");
    const scan = (await c.gql(alice, DOCS.isVirusScanningEnabled)).data;
    assert.deepEqual(scan, { clamavEnabled: { value: "false" }, gdataVaasEnabled: { value: "true" } });
    const list = (await c.gql(alice, DOCS.allowedMimeTypeList)).data;
    assert.deepEqual(list, { allowedMimeTypeList: { value: ["image/*", "application/pdf"] } });
    c.control.settings({ systemConfiguration: { "tavex.reviewing.mimeTypes.allowed": null } });
    assert.deepEqual((await c.gql(alice, DOCS.allowedMimeTypeList)).data, { allowedMimeTypeList: { value: null } });
  });
});

describe("multipart upload (registerFileV2 and the storage interface)", () => {
  let c: Client;
  let alice: string;
  before(async () => {
    c = await startClient({ ...baseFixture(), partSize: 1000 });
    alice = c.token("alice");
  });
  after(() => c.server.stop());

  it("answers a session whose URLs are paths on the base URL", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "s.bin", 10);
    assert.equal(s.partSize, 1000);
    assert.equal(s.uploadPartUrl, `/api/storage/v1/uploads/${s.fileId}/parts`);
    assert.equal(s.completeUploadUrl, `/api/storage/v1/uploads/${s.fileId}/complete`);
    assert.ok(s.uploadPermit.length >= 20);
  });

  it("commits parts in any order with their digests, and completion makes the file whole", async () => {
    const content = randomBytes(2500);
    const s = await registerV2(c, alice, idOf(c, "/Projects/Docs"), "parts.bin", content.length);
    for (const n of [3, 1, 2]) {
      const part = content.subarray((n - 1) * 1000, n * 1000);
      const answer = await putPart(c, s, n, part);
      assert.deepEqual([answer.status, answer.json.partNumber, answer.json.size], [200, n, part.length]);
    }
    assert.deepEqual(c.control.model().uploads.find((u) => u.fileId === s.fileId)!.committedParts, [1, 2, 3]);
    const done = await complete(c, s);
    assert.equal(done.status, 200, done.text);
    assert.ok(c.control.content(s.fileId)!.equals(content));
    assert.equal((await listNames(c, alice, idOf(c, "/Projects/Docs"))).includes("parts.bin"), true);
    assert.equal((await complete(c, s)).status, 200, "completing again is harmless");
    assert.equal((await putPart(c, s, 1, content.subarray(0, 1000))).status, 409);
  });

  it("replaces a part sent again, as a resumed upload does", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "resent.bin", 1500);
    await putPart(c, s, 1, Buffer.alloc(1000, 1));
    await putPart(c, s, 1, Buffer.alloc(1000, 7));
    await putPart(c, s, 2, Buffer.alloc(500, 7));
    await complete(c, s);
    assert.ok(c.control.content(s.fileId)!.equals(Buffer.alloc(1500, 7)));
  });

  it("keeps parts on disk: parts sent at once land at their offsets, an abort removes them, stop removes the rest", async () => {
    const content = randomBytes(4600);
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "spooled.bin", content.length);
    const parts = [1, 2, 3, 4, 5].map((n) => putPart(c, s, n, content.subarray((n - 1) * 1000, n * 1000)));
    assert.deepEqual((await Promise.all(parts)).map((a) => a.status), [200, 200, 200, 200, 200]);
    assert.equal((await complete(c, s)).status, 200);
    assert.equal(c.control.contentSha256(s.fileId), createHash("sha256").update(content).digest("hex"));
    assert.ok(c.control.content(s.fileId)!.equals(content));
    const session = (id: string) => c.server.control["state"].model.uploads.get(id)!;
    const blob = session(s.fileId).spoolFile!;

    const dropped = await registerV2(c, alice, idOf(c, "/Projects"), "dropped.bin", 1500);
    await putPart(c, dropped, 1, Buffer.alloc(1000, 4));
    const file = session(dropped.fileId).spoolFile!;
    assert.equal(existsSync(file), true);
    await abortSession(c, dropped);
    assert.equal(existsSync(file), false);
    assert.equal(c.control.contentSha256(dropped.fileId), null);

    const other = await startClient();
    const left = await registerV2(other, other.token("alice"), idOf(other, "/Projects"), "left.bin", 1500);
    await putPart(other, left, 1, Buffer.alloc(1000, 5));
    const leftFile = other.server.control["state"].model.uploads.get(left.fileId)!.spoolFile!;
    await other.server.stop();
    assert.equal(existsSync(leftFile), false);
    assert.equal(existsSync(blob), true, "the first server's content stays while it runs");
  });

  it("completes a zero-byte file without parts", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "zero.bin", 0);
    assert.equal((await putPart(c, s, 1, Buffer.alloc(0))).status, 400, "a file of 0 bytes has no part 1");
    assert.equal((await complete(c, s)).status, 200);
    assert.equal(c.control.item("/Projects/zero.bin")!.size, 0);
  });

  it("rejects parts and completions with a JSON body whose `error` names the reason", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "bad.bin", 1500);
    const one = Buffer.alloc(1000, 2);
    const other = registerV2(c, alice, idOf(c, "/Projects"), "other.bin", 1500);
    const cases: Array<[string, () => Promise<Answer>, number, string]> = [
      ["digest of other bytes", () => putPart(c, s, 1, one, contentDigest(Buffer.alloc(1000, 3))), 400, "content.digest.mismatch"],
      ["no digest", () => putPart(c, s, 1, one, ""), 400, "content.digest.missing"],
      ["digest of another algorithm", () => putPart(c, s, 1, one, "sha-512=:AAAA:"), 400, "content.digest.missing"],
      ["short part", () => putPart(c, s, 1, one.subarray(0, 999)), 400, "part.size.is.not.valid"],
      ["part 0", () => putPart(c, s, 0, one), 400, "part.number.is.not.valid"],
      ["part beyond the file", () => putPart(c, s, 3, one), 400, "part.number.is.not.valid"],
      ["another session's permit", async () => putPart(c, s, 1, one, contentDigest(one), (await other).uploadPermit), 403, "upload.permit.invalid"],
      ["no permit", () => c.request("PUT", `${s.uploadPartUrl}/1`, { headers: { "content-digest": contentDigest(one) }, body: one }), 401, "upload.permit.missing"],
      ["unknown session", () => c.request("PUT", "/api/storage/v1/uploads/00000000-0000-4000-8000-000000000000/parts/1", { headers: { "x-upload-permit": "x", "content-digest": contentDigest(one) }, body: one }), 404, "upload.session.not.found"],
      ["completion with a part missing", async () => (await putPart(c, s, 1, one), complete(c, s)), 409, "upload.parts.missing"],
    ];
    for (const [label, run, status, error] of cases) {
      const answer = await run();
      assert.deepEqual([answer.status, answer.json?.error], [status, error], label);
    }
  });

  it("DELETE of a session abandons it: no more parts, no completion, never listed", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "abandoned.bin", 1500);
    await putPart(c, s, 1, Buffer.alloc(1000));
    assert.equal((await abortSession(c, s, "wrong")).status, 403);
    assert.equal((await abortSession(c, s)).status, 204);
    assert.equal((await putPart(c, s, 2, Buffer.alloc(500))).json.error, "upload.session.aborted");
    assert.equal((await complete(c, s)).json.error, "upload.session.aborted");
    assert.equal((await abortSession(c, s)).status, 204, "abandoning twice is harmless");
    assert.equal((await listNames(c, alice, idOf(c, "/Projects"))).includes("abandoned.bin"), false);
    const read = await c.gql(alice, DOCS.dataroomContentItem, { id: s.fileId });
    assert.equal(read.data.dataroomContentItemV2, null);
    const fallback = await c.request("DELETE", "/api/storage/v1/uploads/00000000-0000-4000-8000-000000000000", { headers: { "x-upload-permit": "x" } });
    assert.equal(fallback.status, 404);
  });

  it("a part refused twice with 503 is committed at the third try", async () => {
    const content = randomBytes(1800);
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "retried.bin", content.length);
    const fault = c.control.fault({ route: "PUT /api/storage/v1/uploads/*/parts/2", status: 503, times: 2 });
    await putPart(c, s, 1, content.subarray(0, 1000));
    const tries: number[] = [];
    for (let i = 0; i < 3; i++) tries.push((await putPart(c, s, 2, content.subarray(1000))).status);
    assert.deepEqual(tries, [503, 503, 200]);
    assert.equal(c.control.faults().find((f) => f.id === fault.id)!.hits, 2);
    assert.equal((await complete(c, s)).status, 200);
    assert.ok(c.control.content(s.fileId)!.equals(content));
    const logged = c.control.requests({ method: "PUT", path: `${s.uploadPartUrl}/2` });
    assert.deepEqual(logged.map((r) => [r.status, r.fault]), [[503, fault.id], [503, fault.id], [200, null]]);
  });

  it("storage requests need no bearer token, and the session's user may upload after the token expired", async () => {
    const content = Buffer.from("x".repeat(1200));
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "permit-only.bin", content.length);
    c.control.expireTokens({ username: "alice" });
    await uploadParts(c, s, content);
    assert.equal((await complete(c, s)).status, 200);
    const entries = c.control.requests({ pathPrefix: `/api/storage/v1/uploads/${s.fileId}` });
    assert.ok(entries.every((e) => e.headers["authorization"] === undefined));
    alice = c.token("alice");
  });

  it("a new version through the storage interface supersedes the current one on completion", async () => {
    const before = c.control.item("/Projects/versioned.txt")!;
    const s = await registerV2(c, alice, idOf(c, "/Projects"), "versioned.txt", 4, "VERSIONING");
    assert.deepEqual(s.fileVersionInformation, { fileVersionSetId: before.fileVersionSetId, fileVersion: 4 });
    await uploadParts(c, s, Buffer.from("four"));
    await complete(c, s);
    const after = c.control.item("/Projects/versioned.txt")!;
    assert.deepEqual([after.id, after.fileVersion, after.fileVersionSetId], [s.fileId, 4, before.fileVersionSetId]);
  });

  it("a completion whose folder was deleted meanwhile is refused", async () => {
    const s = await registerV2(c, alice, idOf(c, "/Projects/Public"), "late.bin", 1);
    await putPart(c, s, 1, Buffer.from("l"));
    c.control.delete({ item: "/Projects/Public" });
    const answer = await complete(c, s);
    assert.deepEqual([answer.status, answer.json.error], [409, "folder.does.not.exist"]);
  });
});
