import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, it } from "node:test";
import type { FixtureItem } from "../index.js";
import { baseFixture, Client, DOCS, errorCode, idOf, listNames, startClient } from "./helpers.js";

/** Each case starts from a fresh copy of the base fixture. */
function withServer(fn: (c: Client, alice: string) => Promise<void>, fixture = baseFixture()) {
  return async () => {
    const c = await startClient(fixture);
    try {
      await fn(c, c.token("alice"));
    } finally {
      await c.server.stop();
    }
  };
}

function nested(depth: number): FixtureItem {
  let item: FixtureItem = { type: "folder", name: `L${depth}`, children: [] };
  for (let d = depth - 1; d >= 1; d--) item = { type: "folder", name: `L${d}`, children: [item] };
  return item;
}

describe("CreateFolder", () => {
  it("creates the folder under its parent, public inside a public folder", withServer(async (c, alice) => {
    const docs = idOf(c, "/Projects/Docs");
    const r = await c.gql(alice, DOCS.CreateFolder, { name: "Reports", parentId: docs });
    const folder = r.data.createFolder;
    assert.equal(folder.name, "Reports");
    assert.equal(folder.parentId, docs);
    assert.equal(folder.publicLink, null);
    assert.equal(c.control.find("/Projects/Docs/Reports")!.id, folder.id);
    assert.deepEqual(await listNames(c, alice, docs), ["Deep", "readme.txt", "Reports"]);
    const inPublic = await c.gql(alice, DOCS.CreateFolder, { name: "Inner", parentId: idOf(c, "/Projects/Public") });
    assert.deepEqual(inPublic.data.createFolder.publicLink, { isPubliclyShared: true });
    const atRoot = await c.gql(alice, DOCS.CreateFolder, { name: "Top", parentId: idOf(c, "/Projects") });
    assert.equal(atRoot.data.createFolder.parentId, idOf(c, "/Projects"));
  }));

  it("refuses with the codes of the program's folder-creation table", withServer(async (c, alice) => {
    const deletedFolder = idOf(c, "/Projects/Docs/Deep");
    c.control.delete({ item: deletedFolder });
    const cases: Array<[string, string, string, string, string?]> = [
      ["name taken, other case", "DOCS", "/Projects", "folder.name.already.exists"],
      ["name taken by a file", "Big.bin", "/Projects", "folder.name.already.exists"],
      ["unknown parent", "X", "00000000-0000-4000-8000-000000000000", "parent.folder.does.not.exist"],
      ["parent is a file", "X", "/Projects/big.bin", "parent.folder.does.not.exist"],
      ["deleted parent", "X", deletedFolder, "parent.folder.does.not.exist"],
      ["viewer only", "X", "/Board", "user.is.not.authorized.to.create.folder"],
      ["slash in name", "a/b", "/Projects", "folder.name.is.not.valid"],
      ["blank name", "  ", "/Projects", "folder.name.is.not.valid"],
      ["101st level", "L101", "/Deep/L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/L11/L12/L13/L14/L15/L16/L17/L18/L19/L20/L21/L22/L23/L24/L25/L26/L27/L28/L29/L30/L31/L32/L33/L34/L35/L36/L37/L38/L39/L40/L41/L42/L43/L44/L45/L46/L47/L48/L49/L50/L51/L52/L53/L54/L55/L56/L57/L58/L59/L60/L61/L62/L63/L64/L65/L66/L67/L68/L69/L70/L71/L72/L73/L74/L75/L76/L77/L78/L79/L80/L81/L82/L83/L84/L85/L86/L87/L88/L89/L90/L91/L92/L93/L94/L95/L96/L97/L98/L99/L100", "too.many.nested.folders"],
    ];
    for (const [label, name, parent, code] of cases) {
      const parentId = parent.startsWith("/") ? idOf(c, parent) : parent;
      const r = await c.gql(alice, DOCS.CreateFolder, { name, parentId });
      assert.equal(errorCode(r), code, label);
      assert.equal(r.errors[0].extensions.code, code, label);
      assert.deepEqual(r.data, { createFolder: null }, label);
    }
    const l99 = idOf(c, "/Deep/L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/L11/L12/L13/L14/L15/L16/L17/L18/L19/L20/L21/L22/L23/L24/L25/L26/L27/L28/L29/L30/L31/L32/L33/L34/L35/L36/L37/L38/L39/L40/L41/L42/L43/L44/L45/L46/L47/L48/L49/L50/L51/L52/L53/L54/L55/L56/L57/L58/L59/L60/L61/L62/L63/L64/L65/L66/L67/L68/L69/L70/L71/L72/L73/L74/L75/L76/L77/L78/L79/L80/L81/L82/L83/L84/L85/L86/L87/L88/L89/L90/L91/L92/L93/L94/L95/L96/L97/L98/L99");
    assert.equal((await c.gql(alice, DOCS.CreateFolder, { name: "Another", parentId: l99 })).data.createFolder.name, "Another", "level 100 is allowed");
  }, { ...baseFixture(), datarooms: [...baseFixture().datarooms!, { name: "Deep", roles: { alice: ["OWNER"] }, children: [nested(100)] }] }));
});

describe("MoveContents", () => {
  it("gives the item its new parent, in listings and in the item read", withServer(async (c, alice) => {
    const readme = idOf(c, "/Projects/Docs/readme.txt");
    const pub = idOf(c, "/Projects/Public");
    const r = await c.gql(alice, DOCS.MoveContents, { contentIds: [readme], newParentId: pub });
    assert.deepEqual(r, { data: { moveContents: true } });
    assert.deepEqual(await listNames(c, alice, pub), ["flyer.pdf", "readme.txt"]);
    assert.deepEqual(await listNames(c, alice, idOf(c, "/Projects/Docs")), ["Deep"]);
    const read = await c.gql(alice, DOCS.dataroomContentItem, { id: readme, type: "FILE" });
    assert.equal(read.data.dataroomContentItemV2.parentId, pub);
    const docs = idOf(c, "/Projects/Docs");
    await c.gql(alice, DOCS.MoveContents, { contentIds: [docs], newParentId: pub });
    assert.equal(c.control.item("/Projects/Public/Docs/Deep")!.parentId, docs, "a folder moves with its content");
  }));

  it("refuses with the codes of the program's move table", withServer(async (c, alice) => {
    const id = (p: string) => idOf(c, p);
    const docs = id("/Projects/Docs");
    const deletedFile = id("/Projects/shared.txt");
    c.control.delete({ item: deletedFile });
    c.control.createFile({ parent: "/Projects/Public", name: "README.TXT", content: "clash" });
    const vaultFolder = c.control.createFolder({ parent: "/Vault", name: "V" }).id;
    const cases: Array<[string, string[], string, string]> = [
      ["into its own subfolder", [docs], id("/Projects/Docs/Deep"), "can.not.move.folder.into.subfolder"],
      ["into itself", [docs], docs, "can.not.move.folder.into.subfolder"],
      ["into another data room", [id("/Projects/big.bin")], vaultFolder, "move.into.another.dataroom"],
      ["parent is a file", [id("/Projects/big.bin")], id("/Projects/versioned.txt"), "parent.is.not.valid"],
      ["unknown parent", [id("/Projects/big.bin")], "00000000-0000-4000-8000-000000000000", "parent.folder.does.not.exist"],
      ["unknown file", ["00000000-0000-4000-8000-000000000000"], docs, "file.not.found"],
      ["deleted file", [deletedFile], docs, "file.not.found"],
      ["two parents", [id("/Projects/big.bin"), id("/Projects/Docs/readme.txt")], id("/Projects/Public"), "more.than.one.parent.found"],
      ["name taken at the target", [id("/Projects/Docs/readme.txt")], id("/Projects/Public"), "file.name.already.exists"],
      ["viewer only", [id("/Board/minutes.txt")], id("/Board"), "user.is.not.authorized.to.move.folder"],
      ["a data room", [id("/Board")], docs, "user.is.not.authorized.to.move.folder"],
    ];
    for (const [label, contentIds, newParentId, code] of cases) {
      const r = await c.gql(alice, DOCS.MoveContents, { contentIds, newParentId });
      assert.equal(errorCode(r), code, label);
    }
    assert.equal(c.control.item("/Projects/Docs/readme.txt")!.parentId, docs, "a refused move changes nothing");
  }));
});

describe("renameContentOnWhichIHaveAccessV2", () => {
  it("renames in place, allowing a change of case only", withServer(async (c, alice) => {
    const readme = idOf(c, "/Projects/Docs/readme.txt");
    const r = await c.gql(alice, DOCS.rename, { contentId: readme, newContentName: "notes.txt", contentType: "FILE" });
    assert.deepEqual(r.data.renameContentOnWhichIHaveAccessV2, { id: readme, name: "notes.txt", type: "FILE" });
    const again = await c.gql(alice, DOCS.rename, { contentId: readme, newContentName: "NOTES.txt", contentType: "FILE" });
    assert.equal(again.data.renameContentOnWhichIHaveAccessV2.name, "NOTES.txt");
    assert.deepEqual(await listNames(c, alice, idOf(c, "/Projects/Docs")), ["Deep", "NOTES.txt"]);
  }));

  it("refuses with the codes of the program's rename table", withServer(async (c, alice) => {
    const readme = idOf(c, "/Projects/Docs/readme.txt");
    const deep = idOf(c, "/Projects/Docs/Deep");
    const gone = idOf(c, "/Projects/shared.txt");
    c.control.delete({ item: gone });
    const cases: Array<[string, string, string, string, string]> = [
      ["file name taken", readme, "Deep", "FILE", "file.name.already.exists"],
      ["folder name taken", deep, "README.TXT", "FOLDER", "folder.name.already.exists"],
      ["invalid file name", readme, "a:b", "FILE", "file.name.is.not.valid"],
      ["invalid folder name", deep, "", "FOLDER", "folder.name.is.not.valid"],
      ["deleted file", gone, "x.txt", "FILE", "file.does.not.exist"],
      ["unknown folder", "00000000-0000-4000-8000-000000000000", "x", "FOLDER", "folder.does.not.exists"],
      ["type does not fit", deep, "x", "FILE", "file.does.not.exist"],
      ["viewer only file", idOf(c, "/Board/minutes.txt"), "x", "FILE", "user.is.not.authorized.to.rename.file"],
      ["a data room", idOf(c, "/Board"), "x", "FOLDER", "user.is.not.authorized.to.rename.folder"],
    ];
    for (const [label, contentId, newContentName, contentType, code] of cases) {
      const r = await c.gql(alice, DOCS.rename, { contentId, newContentName, contentType });
      assert.equal(errorCode(r), code, label);
    }
  }));
});

describe("DeleteContents", () => {
  it("deletes a folder with its content; the items leave the listings and read as DELETED", withServer(async (c, alice) => {
    const docs = idOf(c, "/Projects/Docs");
    const readme = idOf(c, "/Projects/Docs/readme.txt");
    assert.deepEqual(await c.gql(alice, DOCS.DeleteContents, { contentIds: [docs] }), { data: { deleteContents: { success: true } } });
    assert.equal((await listNames(c, alice, idOf(c, "/Projects"))).includes("Docs"), false);
    const read = await c.gql(alice, DOCS.dataroomContentItem, { id: readme, type: "FILE" });
    assert.equal(read.data.dataroomContentItemV2.fileState, "DELETED");
    const recreated = await c.gql(alice, DOCS.CreateFolder, { name: "Docs", parentId: idOf(c, "/Projects") });
    assert.notEqual(recreated.data.createFolder.id, docs, "the name is free again");
  }));

  it("refuses deleted, unknown and read-only items and data rooms", withServer(async (c, alice) => {
    const big = idOf(c, "/Projects/big.bin");
    await c.gql(alice, DOCS.DeleteContents, { contentIds: [big] });
    const cases: Array<[string, string, string]> = [
      ["already deleted", big, "file.not.found"],
      ["unknown", "00000000-0000-4000-8000-000000000000", "file.not.found"],
      ["viewer only", idOf(c, "/Board/minutes.txt"), "user.is.not.authorized.to.delete.content"],
      ["data room", idOf(c, "/Projects"), "user.is.not.authorized.to.delete.content"],
    ];
    for (const [label, id, code] of cases) {
      const r = await c.gql(alice, DOCS.DeleteContents, { contentIds: [id] });
      assert.equal(errorCode(r), code, label);
      assert.deepEqual(r.data, { deleteContents: null }, label);
    }
  }));
});

describe("mutation rights follow the data-room roles", () => {
  let c: Client;
  beforeEach(async () => {
    c = await startClient();
  });
  afterEach(() => c.server.stop());

  it("lets an editor write and takes the right away with the role", async () => {
    const alice = c.token("alice");
    const projects = idOf(c, "/Projects");
    assert.ok((await c.gql(alice, DOCS.CreateFolder, { name: "A", parentId: projects })).data.createFolder);
    c.control.setRoles({ dataroom: "/Projects", username: "alice", roles: ["VIEWER"] });
    assert.equal(errorCode(await c.gql(alice, DOCS.CreateFolder, { name: "B", parentId: projects })), "user.is.not.authorized.to.create.folder");
    c.control.setRoles({ dataroom: "/Projects", username: "alice", roles: null });
    const rooms = (await c.gql(alice, DOCS.getDatarooms, {})).data.listDataroomsOnWhichIHaveAccess;
    assert.equal(rooms.some((d: { name: string }) => d.name === "Projects"), false);
  });
});
