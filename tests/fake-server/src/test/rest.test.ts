import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { generatedContent } from "../index.js";
import { baseFixture, Client, idOf, startClient } from "./helpers.js";

describe("server information routes", () => {
  let c: Client;
  before(async () => {
    c = await startClient({
      ...baseFixture(),
      config: { "tavex.customerId": "c-42", "tavex.layout.css.color.theme": "#123456", extra: 1 },
      apiLevels: ["1", "2"],
      users: [
        { username: "alice", userGroup: ["staff"] },
        { username: "carol", recordOverrides: { roleNames: null, nickname: "C" } },
      ],
    });
  });
  after(() => c.server.stop());

  it("GET /api answers the interface levels, and follows the control API", async () => {
    const answer = await c.get("/api", { headers: { accept: "application/json" } });
    assert.equal(answer.status, 200);
    assert.match(String(answer.headers["content-type"]), /^application\/json/);
    assert.deepEqual(answer.json, { apiLevels: ["1", "2"] });
    c.control.settings({ apiLevels: "2" });
    assert.deepEqual((await c.get("/api")).json, { apiLevels: "2" });
  });

  it("GET /api/2/config/profile answers the fixture's config member unchanged", async () => {
    const answer = await c.get("/api/2/config/profile");
    assert.deepEqual(answer.json, { config: { "tavex.customerId": "c-42", "tavex.layout.css.color.theme": "#123456", extra: 1 } });
  });

  it("GET /webui/static/logo.png answers a PNG, and 404 once the logo is taken away", async () => {
    const logo = await c.get("/webui/static/logo.png");
    assert.equal(logo.status, 200);
    assert.equal(logo.headers["content-type"], "image/png");
    assert.deepEqual([...logo.body.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    c.control.settings({ logoBase64: null });
    assert.equal((await c.get("/webui/static/logo.png")).status, 404);
  });

  it("GET /api/2/user answers the user record in `user`, with userGroup only when the fixture has one", async () => {
    const alice = (await c.get("/api/2/user", { token: c.token("alice") })).json.user;
    assert.deepEqual(Object.keys(alice).sort(), [
      "email", "enabled", "language", "pipEnabled", "pipId", "roleNames", "samlUser", "userGroup", "username", "uuid",
    ]);
    assert.equal(alice.username, "alice");
    assert.deepEqual(alice.userGroup, ["staff"]);
    assert.ok(alice.roleNames.includes("ROLE_VAULTBAYS_DRIVE"));
    const carol = (await c.get("/api/2/user", { token: c.token("carol") })).json.user;
    assert.equal("userGroup" in carol, false);
    assert.equal("roleNames" in carol, false, "an override of null removes the field");
    assert.equal(carol.nickname, "C");
    assert.notEqual(carol.uuid, alice.uuid);
  });
});

describe("GET /datarooms/downloadfile", () => {
  let c: Client;
  let token: string;
  before(async () => {
    c = await startClient();
    token = c.token("alice");
  });
  after(() => c.server.stop());

  it("streams the file's bytes with its length and type", async () => {
    const small = await c.get(`/datarooms/downloadfile?fileId=${idOf(c, "/Projects/Docs/readme.txt")}`, { token });
    assert.equal(small.status, 200);
    assert.equal(small.text, "hello world");
    assert.equal(small.headers["content-length"], "11");
    assert.equal(small.headers["content-type"], "text/plain");
    const big = await c.get(`/datarooms/downloadfile?fileId=${idOf(c, "/Projects/big.bin")}`, { token });
    assert.equal(big.body.length, 200_000);
    assert.ok(big.body.equals(generatedContent("/Projects/big.bin", 200_000)));
    assert.ok(big.body.equals(c.control.content("/Projects/big.bin")!));
  });

  it("answers the statuses the program maps to kit result codes", async () => {
    const readme = idOf(c, "/Projects/Docs/readme.txt");
    const folder = idOf(c, "/Projects/Docs");
    const minutes = idOf(c, "/Board/minutes.txt");
    const deleted = idOf(c, "/Projects/shared.txt");
    c.control.delete({ item: deleted });
    const cases: Array<[string, string, string | undefined, number]> = [
      ["no fileId", "/datarooms/downloadfile", token, 400],
      ["unknown id", "/datarooms/downloadfile?fileId=00000000-0000-4000-8000-000000000000", token, 404],
      ["a folder", `/datarooms/downloadfile?fileId=${folder}`, token, 404],
      ["a deleted file", `/datarooms/downloadfile?fileId=${deleted}`, token, 404],
      ["a data room of another user", `/datarooms/downloadfile?fileId=${minutes}`, c.token("bob"), 403],
      ["no token", `/datarooms/downloadfile?fileId=${readme}`, undefined, 401],
    ];
    for (const [label, path, t, status] of cases) {
      assert.equal((await c.get(path, t ? { token: t } : {})).status, status, label);
    }
  });

  it("still serves a version that a newer one superseded", async () => {
    const old = idOf(c, "/Projects/Docs/readme.txt");
    const fresh = c.control.newVersion({ item: old, content: "new text" });
    assert.notEqual(fresh.id, old);
    assert.equal((await c.get(`/datarooms/downloadfile?fileId=${fresh.id}`, { token })).text, "new text");
    assert.equal((await c.get(`/datarooms/downloadfile?fileId=${old}`, { token })).text, "hello world");
  });
});
