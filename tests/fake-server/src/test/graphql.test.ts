import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { FixtureDataroom, FixtureItem } from "../index.js";
import { baseFixture, Client, contentPage, DOCS, idOf, listNames, startClient } from "./helpers.js";

const roomsPage = (page: number, size = 100) => ({ page: { page, size, sort: { direction: "ASC", sortBy: "NAME" } } });

describe("GraphQL transport", () => {
  let c: Client;
  let token: string;
  before(async () => {
    c = await startClient();
    token = c.token("alice");
  });
  after(() => c.server.stop());

  const post = (body: string, type = "application/json", t: string | null = token) =>
    c.request("POST", "/graphql", { ...(t ? { token: t } : {}), headers: { "content-type": type }, body });

  it("answers request errors with an HTTP status and GraphQL errors with 200", async () => {
    const cases: Array<[string, () => ReturnType<typeof post>, number]> = [
      ["no token", () => post(JSON.stringify({ query: DOCS.getDatarooms }), "application/json", null), 401],
      ["not JSON", () => post("{oops"), 400],
      ["a JSON array", () => post("[]"), 400],
      ["no query", () => post(JSON.stringify({ variables: {} })), 400],
      ["form body", () => post("query=x", "application/x-www-form-urlencoded"), 415],
      ["unknown field", () => post(JSON.stringify({ query: "{ nope }" })), 200],
      ["syntax error", () => post(JSON.stringify({ query: "query {" })), 200],
    ];
    for (const [label, run, status] of cases) {
      const answer = await run();
      assert.equal(answer.status, status, label);
      if (status !== 401) assert.ok(Array.isArray(answer.json.errors) && answer.json.errors.length > 0, label);
    }
  });

  it("refuses a variable that is not a UUID where one is declared", async () => {
    const r = await c.gql(token, DOCS.getContent, contentPage("TEMP_1234"));
    assert.match(r.errors[0].message, /UUID/);
    assert.equal(r.data, undefined);
  });

  it("refuses argument types that differ from the server's, as a real schema does", async () => {
    const r = await c.gql(
      token,
      `mutation MoveContents($contentIds: [String!]!, $newParentId: UUID!) { moveContents(contentIds: $contentIds, newParentId: $newParentId) }`,
      { contentIds: [], newParentId: idOf(c, "/Projects/Docs") },
    );
    assert.match(r.errors[0].message, /Variable "\$newParentId" of type "UUID!" used in position expecting type "String!"/);
  });
});

function manyRooms(n: number, extra: FixtureDataroom[] = []): FixtureDataroom[] {
  return [
    ...Array.from({ length: n }, (_, i) => ({ name: `Room ${String(i).padStart(3, "0")}`, roles: { alice: ["EDITOR"] } })),
    ...extra,
  ];
}

describe("getDatarooms", () => {
  it("pages at the given size in name order, so a full page is followed by an empty one", async () => {
    const c = await startClient({
      users: [{ username: "alice" }],
      datarooms: manyRooms(100, [{ name: "Other", roles: { bob: ["OWNER"] } }]),
    });
    try {
      const token = c.token("alice");
      const first = (await c.gql(token, DOCS.getDatarooms, roomsPage(0))).data.listDataroomsOnWhichIHaveAccess;
      assert.equal(first.length, 100);
      assert.equal(first[0].name, "Room 000");
      assert.equal(first[99].name, "Room 099");
      const second = (await c.gql(token, DOCS.getDatarooms, roomsPage(1))).data.listDataroomsOnWhichIHaveAccess;
      assert.deepEqual(second, []);
      const small = (await c.gql(token, DOCS.getDatarooms, roomsPage(3, 30))).data.listDataroomsOnWhichIHaveAccess;
      assert.deepEqual(small.map((d: { name: string }) => d.name), ["Room 090", "Room 091", "Room 092", "Room 093", "Room 094", "Room 095", "Room 096", "Room 097", "Room 098", "Room 099"]);
      const desc = await c.gql(token, DOCS.getDatarooms, { page: { page: 0, size: 1, sort: { direction: "DESC", sortBy: "NAME" } } });
      assert.equal(desc.data.listDataroomsOnWhichIHaveAccess[0].name, "Room 099");
    } finally {
      await c.server.stop();
    }
  });

  it("lists every data room the user has an entry on, with the user's own roles, encryption and public link", async () => {
    const c = await startClient({
      users: [{ username: "alice" }],
      datarooms: [
        { name: "Edit", roles: { alice: ["editor"], bob: ["OWNER"] }, public: true },
        { name: "Read", roles: { alice: ["VIEWER"] } },
        { name: "None", roles: { alice: [] } },
        { name: "Secret", roles: { alice: ["OWNER"] }, encrypted: true, createdAt: "2023-01-02T03:04:05Z" },
        { name: "Hidden", roles: { bob: ["OWNER"] } },
      ],
    });
    try {
      const rooms = (await c.gql(c.token("alice"), DOCS.getDatarooms, roomsPage(0))).data.listDataroomsOnWhichIHaveAccess;
      const byName = Object.fromEntries(rooms.map((d: { name: string }) => [d.name, d]));
      assert.deepEqual(Object.keys(byName).sort(), ["Edit", "None", "Read", "Secret"]);
      assert.deepEqual(byName.Edit.accessRolesAssignedToMeV2, [{ accessRoleName: "editor", forDataroom: true }]);
      assert.deepEqual(byName.Edit.publicLink, { isPubliclyShared: true });
      assert.equal(byName.Read.publicLink, null);
      assert.deepEqual(byName.None.accessRolesAssignedToMeV2, []);
      assert.equal(byName.Secret.encrypted, true);
      assert.equal(byName.Secret.createdAt, Date.parse("2023-01-02T03:04:05Z"));
      assert.equal(typeof byName.Edit.totalFileSize, "number");
    } finally {
      await c.server.stop();
    }
  });
});

describe("getContent", () => {
  let c: Client;
  let token: string;
  const files: FixtureItem[] = Array.from({ length: 150 }, (_, i) => ({ type: "file", name: `f${String(i).padStart(3, "0")}.txt`, content: "x" }));
  before(async () => {
    const fixture = baseFixture();
    fixture.datarooms!.push({ name: "Many", roles: { alice: ["OWNER"] }, children: files });
    c = await startClient(fixture);
    token = c.token("alice");
  });
  after(() => c.server.stop());

  it("selects every field of the program's fragment, times in milliseconds and the public flag inherited", async () => {
    const r = await c.gql(token, DOCS.getContent, contentPage(idOf(c, "/Projects/Public")));
    assert.equal(r.errors, undefined);
    const [flyer] = r.data.listContentFromDataroomOnWhichIHaveAccessV2.items;
    assert.equal(flyer.name, "flyer.pdf");
    assert.equal(flyer.parentId, idOf(c, "/Projects/Public"));
    assert.equal(flyer.size, 3000);
    assert.equal(flyer.type, "FILE");
    assert.equal(typeof flyer.lastModified, "number");
    assert.equal(typeof flyer.accessibleSince, "number");
    assert.deepEqual(flyer.publicLink, { isPubliclyShared: true });
    assert.equal(flyer.fileVersionInformation.fileVersion, 1);
    assert.match(flyer.fileVersionInformation.fileVersionSetId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(flyer.fileInformation, { isChunked: false, chunkSize: null });
  });

  it("pages with hasBefore and hasAfter", async () => {
    const room = idOf(c, "/Many");
    const page = async (n: number) => (await c.gql(token, DOCS.getContent, contentPage(room, n))).data.listContentFromDataroomOnWhichIHaveAccessV2;
    const p0 = await page(0);
    const p1 = await page(1);
    assert.deepEqual([p0.items.length, p0.hasBefore, p0.hasAfter, p0.page, p0.pageSize], [100, false, true, 0, 100]);
    assert.deepEqual([p1.items.length, p1.hasBefore, p1.hasAfter], [50, true, false]);
    assert.equal(p1.items[0].name, "f100.txt");
    assert.equal(new Set([...p0.items, ...p1.items].map((i: { id: string }) => i.id)).size, 150);
  });

  it("filters by file state and type; deleted items leave the listing", async () => {
    const room = idOf(c, "/Projects");
    const names = async (extra: Record<string, unknown>) =>
      (await c.gql(token, DOCS.getContent, { ...contentPage(room), ...extra })).data.listContentFromDataroomOnWhichIHaveAccessV2.items
        .map((i: { name: string }) => i.name);
    assert.deepEqual(await names({}), ["big.bin", "Docs", "Public", "shared.txt", "versioned.txt"]);
    assert.deepEqual(await names({ fileStates: ["ACCESSIBLE"] }), ["big.bin", "Docs", "Public", "versioned.txt"]);
    assert.deepEqual(await names({ type: "FOLDER" }), ["Docs", "Public"]);
    c.control.delete({ item: "/Projects/big.bin" });
    assert.deepEqual(await names({ type: "FILE" }), ["shared.txt", "versioned.txt"]);
    assert.deepEqual(await names({ fileStates: ["DELETED"] }), ["big.bin"]);
  });

  it("refuses unknown parents, data rooms without access and bad pages", async () => {
    const cases: Array<[string, string, Record<string, unknown>, RegExp]> = [
      ["unknown parent", "00000000-0000-4000-8000-000000000000", {}, /^domain\.errors\.detected: parent\.does\.not\.exist$/],
      ["foreign data room", idOf(c, "/Many"), {}, /^domain\.errors\.detected: user\.has\.no\.access\.to\.dataroom$/],
      ["page size 0", idOf(c, "/Projects"), { page: { page: 0, size: 0 } }, /^validation\.errors\.detected: page\.size\.is\.not\.valid$/],
    ];
    const bob = c.token("bob");
    for (const [label, parent, extra, pattern] of cases) {
      const r = await c.gql(label === "foreign data room" ? bob : token, DOCS.getContent, { ...contentPage(parent), ...extra });
      assert.match(r.errors[0].message, pattern, label);
      assert.ok(r.errors[0].extensions.code, label);
      assert.deepEqual(r.errors[0].path, ["listContentFromDataroomOnWhichIHaveAccessV2"], label);
    }
  });
});

describe("dataroomContentItem", () => {
  let c: Client;
  let token: string;
  before(async () => {
    c = await startClient();
    token = c.token("alice");
  });
  after(() => c.server.stop());

  const read = async (id: string, type?: string) =>
    (await c.gql(token, DOCS.dataroomContentItem, type ? { id, type } : { id })).data.dataroomContentItemV2;

  it("answers files and folders with their state, and deleted ones as DELETED", async () => {
    const readme = await read(idOf(c, "/Projects/Docs/readme.txt"), "FILE");
    assert.deepEqual(
      { ...readme, fileVersionInformation: undefined },
      { id: idOf(c, "/Projects/Docs/readme.txt"), parentId: idOf(c, "/Projects/Docs"), name: "readme.txt", type: "FILE", fileState: "ACCESSIBLE", fileVersionInformation: undefined },
    );
    assert.equal((await read(idOf(c, "/Projects/Docs"), "FOLDER")).fileState, "ACCESSIBLE");
    assert.equal((await read(idOf(c, "/Projects/shared.txt"))).fileState, "SHARED");
    const docs = idOf(c, "/Projects/Docs");
    const deep = idOf(c, "/Projects/Docs/Deep");
    c.control.delete({ item: docs });
    assert.equal((await read(docs, "FOLDER")).fileState, "DELETED");
    assert.equal((await read(deep, "FOLDER")).fileState, "DELETED", "a deleted folder takes its content with it");
  });

  it("reads a data room as a folder that is its own parent", async () => {
    const room = idOf(c, "/Projects");
    assert.deepEqual(await read(room, "FOLDER"), {
      id: room, parentId: room, name: "Projects", type: "FOLDER", fileState: "ACCESSIBLE", fileVersionInformation: null,
    });
  });

  it("answers null for unknown ids, superseded versions and a type that does not fit", async () => {
    const versioned = c.control.model().items.filter((i) => i.name === "versioned.txt");
    assert.equal(versioned.length, 3);
    const old = versioned.find((i) => i.status === "superseded")!;
    const current = versioned.find((i) => i.status === "live")!;
    assert.equal(current.fileVersion, 3);
    assert.equal(await read("00000000-0000-4000-8000-000000000000"), null);
    assert.equal(await read(old.id), null);
    assert.equal(await read(current.id, "FOLDER"), null);
    assert.equal((await read(current.id, "FILE")).fileVersionInformation.fileVersionSetId, current.fileVersionSetId);
  });

  it("lists names the way the reconciliation expects after server-side changes", async () => {
    const room = idOf(c, "/Projects");
    c.control.createFile({ parent: "/Projects", name: "new.txt", content: "n" });
    c.control.rename({ item: "/Projects/versioned.txt", name: "renamed.txt" });
    assert.deepEqual(await listNames(c, token, room), ["big.bin", "new.txt", "Public", "renamed.txt", "shared.txt"]);
  });
});
