import { createHash, randomBytes, randomUUID } from "node:crypto";
import { Blob, blobBytes, blobSha256, blobSize } from "./content.js";
import { Spool } from "./spool.js";
import { DomainError } from "./errors.js";
import {
  FILE_STATES,
  FileState,
  Fixture,
  FixtureDataroom,
  FixtureItem,
  FixtureUser,
  parseTime,
} from "./fixture.js";

export type ContentType = "FILE" | "FOLDER";
/** live: listed by its state; pending: registered, content not complete; superseded: an older version. */
export type ItemStatus = "live" | "pending" | "superseded" | "aborted";
export type UploadStrategy = "KEEP_BOTH" | "VERSIONING";

export interface User {
  username: string;
  password: string;
  uuid: string;
  pipId: string;
  email: string;
  language: string;
  samlUser: boolean;
  enabled: boolean;
  pipEnabled: boolean;
  userGroup?: string[];
  roleNames: string[];
  storageQuota: number | null;
  recordOverrides: Record<string, unknown>;
}

export interface Dataroom {
  id: string;
  name: string;
  encrypted: boolean;
  public: boolean;
  createdAt: number;
  roles: Map<string, string[]>;
}

export interface Item {
  id: string;
  type: ContentType;
  dataroomId: string;
  parentId: string;
  name: string;
  createdAt: number;
  lastModified: number;
  accessibleSince: number;
  public: boolean;
  fileState: FileState;
  status: ItemStatus;
  versionSetId: string | null;
  version: number | null;
  blob: Blob | null;
  size: number;
  /** The size the listings answer instead of `size` (a server fault); the content is unchanged. */
  listedSize?: number | null;
  uploadedBy: string | null;
}

export interface UploadSession {
  fileId: string;
  method: "v1" | "v2";
  permit: string;
  partSize: number;
  size: number;
  /** The committed part numbers; their bytes are in `spoolFile`, each at its part's offset. */
  parts: Set<number>;
  spoolFile: string | null;
  state: "open" | "completed" | "aborted";
  username: string;
  strategy: UploadStrategy;
  createdAt: number;
  completedAt: number | null;
}

export interface RegisterInput {
  contentSize: number;
  fileSystemLastModified?: number | null;
  name: string;
  parentId: string;
  uploadStrategy?: UploadStrategy | null;
  uploadSource?: string | null;
}

/** Who asks: a signed-in user (rights are checked) or the server side itself (control API). */
export type Actor = { username: string } | null;

const WRITE_ROLES = new Set(["OWNER", "ADMINISTRATOR", "EDITOR"]);
const MAX_FOLDER_DEPTH = 100;
const MAX_NAME_LENGTH = 255;
const FORBIDDEN_NAME_CHARS = /[\\/:*?"<>|\u0000-\u001f\u007f]/;
const DEFAULT_TIME = Date.parse("2024-05-02T09:30:00Z");
export const DEFAULT_PART_SIZE = 8 * 1024 * 1024;

const UUID_NAMESPACE = "vaultbays-fake-server";

/** Stable UUIDs for fixture items, so that a restarted server keeps the ids the program has stored. */
export function stableUuid(key: string): string {
  const h = createHash("sha1").update(UUID_NAMESPACE).update("\0").update(key).digest();
  h[6] = (h[6]! & 0x0f) | 0x50;
  h[8] = (h[8]! & 0x3f) | 0x80;
  const hex = h.subarray(0, 16).toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20, 32)}`;
}

export function isValidName(name: string): boolean {
  const trimmed = name.trim();
  return (
    trimmed.length > 0 &&
    trimmed === name &&
    name.length <= MAX_NAME_LENGTH &&
    name !== "." &&
    name !== ".." &&
    !FORBIDDEN_NAME_CHARS.test(name)
  );
}

function sameName(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

function splitExtension(name: string): [string, string] {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
}

export class Model {
  users = new Map<string, User>();
  datarooms = new Map<string, Dataroom>();
  items = new Map<string, Item>();
  private childIndex = new Map<string, Set<string>>();
  uploads = new Map<string, UploadSession>();
  partSize = DEFAULT_PART_SIZE;
  readonly spool = new Spool();

  constructor(fixture: Fixture = {}) {
    this.seed(fixture);
  }

  now(): number {
    return Date.now();
  }

  // ---- seeding -------------------------------------------------------------------------------

  seed(fixture: Fixture): void {
    this.users.clear();
    this.datarooms.clear();
    this.items.clear();
    this.childIndex.clear();
    this.uploads.clear();
    this.spool.clear();
    this.partSize = fixture.partSize ?? DEFAULT_PART_SIZE;
    const time = parseTime(fixture.time, DEFAULT_TIME);
    for (const u of fixture.users ?? []) this.addUser(u);
    for (const d of fixture.datarooms ?? []) this.seedDataroom(d, time);
  }

  private addUser(u: FixtureUser): void {
    if (!u.username) throw new Error("A fixture user needs a username");
    const user: User = {
      username: u.username,
      password: u.password ?? u.username,
      uuid: u.uuid ?? stableUuid(`user:${u.username}`),
      pipId: u.pipId ?? stableUuid(`pip:${u.username}`),
      email: u.email ?? `${u.username}@example.com`,
      language: u.language ?? "en",
      samlUser: u.samlUser ?? false,
      enabled: u.enabled ?? true,
      pipEnabled: u.pipEnabled ?? false,
      roleNames: u.roleNames ?? ["ROLE_USER", "ROLE_VAULTBAYS_DRIVE"],
      storageQuota: u.storageQuota ?? null,
      recordOverrides: u.recordOverrides ?? {},
    };
    if (u.userGroup) user.userGroup = u.userGroup;
    this.users.set(user.username, user);
  }

  private seedDataroom(d: FixtureDataroom, time: number): void {
    const id = d.id ?? stableUuid(`dataroom:${d.name}`);
    const room: Dataroom = {
      id,
      name: d.name,
      encrypted: d.encrypted ?? false,
      public: d.public ?? false,
      createdAt: parseTime(d.createdAt, time),
      roles: new Map(Object.entries(d.roles ?? {})),
    };
    this.datarooms.set(id, room);
    for (const child of d.children ?? []) this.seedItem(child, room, id, `/${d.name}`, time);
  }

  private seedItem(f: FixtureItem, room: Dataroom, parentId: string, parentPath: string, time: number): void {
    const path = `${parentPath}/${f.name}`;
    const id = f.id ?? stableUuid(`item:${path}`);
    const createdAt = parseTime(f.createdAt, time);
    const lastModified = parseTime(f.lastModified, createdAt);
    if (f.type === "folder") {
      this.insert({
        id,
        type: "FOLDER",
        dataroomId: room.id,
        parentId,
        name: f.name,
        createdAt,
        lastModified,
        accessibleSince: createdAt,
        public: f.public ?? false,
        fileState: f.fileState ?? "ACCESSIBLE",
        status: "live",
        versionSetId: null,
        version: null,
        blob: null,
        size: 0,
        uploadedBy: f.uploadedBy ?? null,
      });
      for (const child of f.children ?? []) this.seedItem(child, room, id, path, time);
      return;
    }
    if (f.fileState !== undefined && !FILE_STATES.includes(f.fileState)) {
      throw new Error(`Unknown file state in fixture: ${f.fileState}`);
    }
    const setId = f.fileVersionSetId ?? stableUuid(`set:${path}`);
    const versions = Math.max(1, f.versions ?? 1);
    for (let v = 1; v <= versions; v++) {
      const current = v === versions;
      const blob = fixtureBlob(f, current ? path : `${path}#${v}`);
      this.insert({
        id: current ? id : stableUuid(`item:${path}#${v}`),
        type: "FILE",
        dataroomId: room.id,
        parentId,
        name: f.name,
        createdAt,
        lastModified,
        accessibleSince: createdAt,
        public: f.public ?? false,
        fileState: f.fileState ?? "ACCESSIBLE",
        status: current ? "live" : "superseded",
        versionSetId: setId,
        version: v,
        blob,
        size: blobSize(blob),
        uploadedBy: f.uploadedBy ?? null,
      });
    }
  }

  private insert(item: Item): void {
    if (this.items.has(item.id) || this.datarooms.has(item.id)) throw new Error(`Duplicate id ${item.id}`);
    this.items.set(item.id, item);
    this.indexChild(item.parentId, item.id);
  }

  private indexChild(parentId: string, id: string): void {
    let set = this.childIndex.get(parentId);
    if (!set) this.childIndex.set(parentId, (set = new Set()));
    set.add(id);
  }

  private setParent(item: Item, parentId: string): void {
    this.childIndex.get(item.parentId)?.delete(item.id);
    item.parentId = parentId;
    this.indexChild(parentId, item.id);
  }

  // ---- reading -------------------------------------------------------------------------------

  user(username: string): User | undefined {
    return this.users.get(username);
  }

  rolesOf(username: string, dataroomId: string): string[] | undefined {
    return this.datarooms.get(dataroomId)?.roles.get(username);
  }

  canRead(actor: Actor, dataroomId: string): boolean {
    return actor === null || this.rolesOf(actor.username, dataroomId) !== undefined;
  }

  canWrite(actor: Actor, dataroomId: string): boolean {
    if (actor === null) return true;
    return (this.rolesOf(actor.username, dataroomId) ?? []).some((r) => WRITE_ROLES.has(r.toUpperCase()));
  }

  dataroomsVisibleTo(username: string): Dataroom[] {
    return [...this.datarooms.values()].filter((d) => d.roles.has(username));
  }

  /** Children as listed: live items, whatever their state. */
  children(parentId: string): Item[] {
    const ids = this.childIndex.get(parentId);
    if (!ids) return [];
    const out: Item[] = [];
    for (const id of ids) {
      const item = this.items.get(id)!;
      if (item.status === "live") out.push(item);
    }
    return out;
  }

  private activeChildren(parentId: string): Item[] {
    return this.children(parentId).filter((i) => i.fileState !== "DELETED");
  }

  private siblingNamed(parentId: string, name: string, exceptId?: string): Item | undefined {
    return this.activeChildren(parentId).find((i) => i.id !== exceptId && sameName(i.name, name));
  }

  isPublic(item: Item): boolean {
    let current: Item | undefined = item;
    while (current) {
      if (current.public) return true;
      current = this.items.get(current.parentId);
    }
    return this.datarooms.get(item.dataroomId)?.public ?? false;
  }

  /** Number of folders from the data room down to this container (0 for a data room). */
  private depth(containerId: string): number {
    let depth = 0;
    let current = this.items.get(containerId);
    while (current) {
      depth++;
      current = this.items.get(current.parentId);
    }
    return depth;
  }

  private isAncestor(ancestorId: string, id: string): boolean {
    let current = this.items.get(id);
    while (current) {
      if (current.id === ancestorId) return true;
      current = this.items.get(current.parentId);
    }
    return false;
  }

  pathOf(id: string): string | null {
    const room = this.datarooms.get(id);
    if (room) return `/${room.name}`;
    const item = this.items.get(id);
    if (!item) return null;
    const parent = this.pathOf(item.parentId);
    return parent === null ? null : `${parent}/${item.name}`;
  }

  /** A data room or live item by id, or by its path "/Room/Folder/file" (exact names first). */
  resolve(ref: string): Dataroom | Item | undefined {
    if (!ref.startsWith("/")) {
      const item = this.items.get(ref);
      return this.datarooms.get(ref) ?? (item?.status === "live" ? item : undefined);
    }
    const parts = ref.split("/").filter((p) => p.length > 0);
    if (parts.length === 0) return undefined;
    const rooms = [...this.datarooms.values()];
    let node: Dataroom | Item | undefined =
      rooms.find((d) => d.name === parts[0]) ?? rooms.find((d) => sameName(d.name, parts[0]!));
    for (const name of parts.slice(1)) {
      if (!node) return undefined;
      const kids = this.activeChildren(node.id);
      node = kids.find((k) => k.name === name) ?? kids.find((k) => sameName(k.name, name));
    }
    return node;
  }

  /** A live container (data room or folder) to create into; throws the given codes otherwise. */
  private container(id: string, unknownCode: string, deletedCode: string, fileCode = deletedCode): Dataroom | Item {
    const room = this.datarooms.get(id);
    if (room) return room;
    const item = this.items.get(id);
    if (!item || item.status !== "live") throw new DomainError(unknownCode);
    if (item.type !== "FOLDER") throw new DomainError(fileCode);
    if (item.fileState === "DELETED") throw new DomainError(deletedCode);
    return item;
  }

  private dataroomOf(container: Dataroom | Item): string {
    return "dataroomId" in container ? container.dataroomId : container.id;
  }

  totalSize(containerId: string): number {
    let total = 0;
    for (const child of this.activeChildren(containerId)) {
      total += child.type === "FILE" ? child.size : this.totalSize(child.id);
    }
    return total;
  }

  // ---- content operations ----------------------------------------------------------------------

  createFolder(actor: Actor, parentId: string, name: string): Item {
    const parent = this.container(parentId, "parent.folder.does.not.exist", "parent.folder.does.not.exist");
    const dataroomId = this.dataroomOf(parent);
    if (!this.canWrite(actor, dataroomId)) throw new DomainError("user.is.not.authorized.to.create.folder");
    if (!isValidName(name)) throw new DomainError("folder.name.is.not.valid");
    if (this.siblingNamed(parent.id, name)) throw new DomainError("folder.name.already.exists");
    if (this.depth(parent.id) + 1 > MAX_FOLDER_DEPTH) throw new DomainError("too.many.nested.folders");
    const now = this.now();
    const folder: Item = {
      id: randomUUID(),
      type: "FOLDER",
      dataroomId,
      parentId: parent.id,
      name,
      createdAt: now,
      lastModified: now,
      accessibleSince: now,
      public: false,
      fileState: "ACCESSIBLE",
      status: "live",
      versionSetId: null,
      version: null,
      blob: null,
      size: 0,
      uploadedBy: actor?.username ?? null,
    };
    this.insert(folder);
    return folder;
  }

  rename(actor: Actor, id: string, newName: string, contentType: ContentType): Item {
    const isFolder = contentType === "FOLDER";
    const kind = isFolder ? "folder" : "file";
    const missing = isFolder ? "folder.does.not.exists" : "file.does.not.exist";
    if (this.datarooms.has(id)) throw new DomainError(`user.is.not.authorized.to.rename.${kind}`);
    const item = this.items.get(id);
    if (!item || item.status !== "live" || item.fileState === "DELETED" || item.type !== contentType) {
      throw new DomainError(missing);
    }
    if (!this.canRead(actor, item.dataroomId)) throw new DomainError(missing);
    if (!this.canWrite(actor, item.dataroomId)) throw new DomainError(`user.is.not.authorized.to.rename.${kind}`);
    if (!isValidName(newName)) throw new DomainError(`${kind}.name.is.not.valid`);
    if (this.siblingNamed(item.parentId, newName, item.id)) throw new DomainError(`${kind}.name.already.exists`);
    item.name = newName;
    item.lastModified = this.now();
    return item;
  }

  move(actor: Actor, ids: string[], newParentId: string): void {
    const items: Item[] = [];
    for (const id of ids) {
      if (this.datarooms.has(id)) throw new DomainError("user.is.not.authorized.to.move.folder");
      const item = this.items.get(id);
      if (!item || item.status !== "live" || item.fileState === "DELETED" || !this.canRead(actor, item.dataroomId)) {
        throw new DomainError(item?.type === "FOLDER" ? "folder.not.found" : "file.not.found");
      }
      items.push(item);
    }
    if (items.length === 0) return;
    if (new Set(items.map((i) => i.parentId)).size > 1) throw new DomainError("more.than.one.parent.found");
    const target = this.container(newParentId, "parent.folder.does.not.exist", "parent.folder.does.not.exist", "parent.is.not.valid");
    const targetRoom = this.dataroomOf(target);
    for (const item of items) {
      if (!this.canWrite(actor, item.dataroomId)) throw new DomainError("user.is.not.authorized.to.move.folder");
      if (item.dataroomId !== targetRoom) throw new DomainError("move.into.another.dataroom");
      if (item.type === "FOLDER" && this.isAncestor(item.id, target.id)) {
        throw new DomainError("can.not.move.folder.into.subfolder");
      }
    }
    if (!this.canWrite(actor, targetRoom)) throw new DomainError("user.is.not.authorized.to.move.folder");
    for (const item of items) {
      if (item.parentId === target.id) continue;
      const clash = this.siblingNamed(target.id, item.name);
      if (clash) throw new DomainError(item.type === "FOLDER" ? "folder.name.already.exists" : "file.name.already.exists");
    }
    for (const item of items) {
      if (item.parentId !== target.id) this.setParent(item, target.id);
    }
  }

  deleteContents(actor: Actor, ids: string[]): void {
    const items: Item[] = [];
    for (const id of ids) {
      if (this.datarooms.has(id)) throw new DomainError("user.is.not.authorized.to.delete.content");
      const item = this.items.get(id);
      if (!item || item.status !== "live" || item.fileState === "DELETED" || !this.canRead(actor, item.dataroomId)) {
        throw new DomainError(item?.type === "FOLDER" ? "folder.not.found" : "file.not.found");
      }
      if (!this.canWrite(actor, item.dataroomId)) throw new DomainError("user.is.not.authorized.to.delete.content");
      items.push(item);
    }
    for (const item of items) this.markDeleted(item);
  }

  private markDeleted(item: Item): void {
    item.fileState = "DELETED";
    item.lastModified = this.now();
    for (const child of this.children(item.id)) {
      if (child.fileState !== "DELETED") this.markDeleted(child);
    }
  }

  /** Usable bytes already taken by a user's live files and open uploads. */
  private usedBytes(username: string): number {
    let used = 0;
    for (const item of this.items.values()) {
      if (item.type !== "FILE" || item.uploadedBy !== username) continue;
      if (item.status === "pending" || (item.status === "live" && item.fileState !== "DELETED")) used += item.size;
    }
    return used;
  }

  register(actor: Actor & object, input: RegisterInput, method: "v1" | "v2"): { item: Item; session: UploadSession } {
    const room = this.datarooms.get(input.parentId);
    const parentItem = this.items.get(input.parentId);
    if (!room && (!parentItem || parentItem.status !== "live" || parentItem.type !== "FOLDER")) {
      throw new DomainError("parent.does.not.exist");
    }
    if (parentItem && parentItem.fileState === "DELETED") throw new DomainError("folder.does.not.exist");
    const dataroomId = room ? room.id : parentItem!.dataroomId;
    const dataroom = this.datarooms.get(dataroomId)!;
    if (!this.canRead(actor, dataroomId)) throw new DomainError("user.has.no.access.to.dataroom");
    if (!this.canWrite(actor, dataroomId)) throw new DomainError("user.is.not.authorized.to.register.file");
    if (method === "v2" && dataroom.encrypted) {
      throw new DomainError("resumable.upload.not.supported.for.encrypted.datarooms");
    }
    if (!isValidName(input.name)) throw new DomainError("filename.not.compatible.with.system");
    if (!Number.isSafeInteger(input.contentSize) || input.contentSize < 0) {
      throw new DomainError("could.not.register.file.with.this.size");
    }
    const quota = this.users.get(actor.username)?.storageQuota ?? null;
    if (quota !== null && this.usedBytes(actor.username) + input.contentSize > quota) {
      throw new DomainError("not.enough.space.left.in.user.storage.quota");
    }
    const strategy: UploadStrategy = input.uploadStrategy === "VERSIONING" ? "VERSIONING" : "KEEP_BOTH";
    let setId: string = randomUUID();
    let version = 1;
    if (strategy === "VERSIONING") {
      const existing = this.siblingNamed(input.parentId, input.name);
      if (existing && existing.type !== "FILE") throw new DomainError("file.version.error");
      if (existing) {
        setId = existing.versionSetId!;
        version = 1 + Math.max(0, ...[...this.items.values()].filter((i) => i.versionSetId === setId).map((i) => i.version ?? 0));
      }
    }
    const now = this.now();
    const lastModified = input.fileSystemLastModified && input.fileSystemLastModified > 0 ? input.fileSystemLastModified : now;
    const item: Item = {
      id: randomUUID(),
      type: "FILE",
      dataroomId,
      parentId: input.parentId,
      name: input.name,
      createdAt: now,
      lastModified,
      accessibleSince: now,
      public: false,
      fileState: "UPLOADED",
      status: "pending",
      versionSetId: setId,
      version,
      blob: null,
      size: input.contentSize,
      uploadedBy: actor.username,
    };
    this.insert(item);
    const session: UploadSession = {
      fileId: item.id,
      method,
      permit: randomBytes(24).toString("base64url"),
      partSize: this.partSize,
      size: input.contentSize,
      parts: new Set(),
      spoolFile: null,
      state: "open",
      username: actor.username,
      strategy,
      createdAt: now,
      completedAt: null,
    };
    this.uploads.set(item.id, session);
    return { item, session };
  }

  /** Makes a registered file whole: it becomes listed, a new version supersedes the current one. */
  completeUpload(session: UploadSession, content: Blob): Item {
    const item = this.items.get(session.fileId)!;
    const parent = this.datarooms.get(item.parentId) ?? this.items.get(item.parentId);
    if (!parent || ("fileState" in parent && parent.fileState === "DELETED")) {
      throw new DomainError("folder.does.not.exist");
    }
    let current: Item | undefined;
    if (session.strategy === "VERSIONING") {
      current = [...this.items.values()].find(
        (i) => i.versionSetId === item.versionSetId && i.status === "live" && i.id !== item.id,
      );
    }
    if (current) this.supersede(current);
    item.name = this.freeName(item.parentId, item.name, item.id);
    item.blob = content;
    item.size = blobSize(content);
    item.status = "live";
    item.fileState = "ACCESSIBLE";
    item.accessibleSince = this.now();
    session.state = "completed";
    session.completedAt = this.now();
    session.parts.clear();
    return item;
  }

  private supersede(item: Item): void {
    item.status = "superseded";
  }

  /** The name itself when free, else "name (n).ext", as a keep-both upload ends up. */
  private freeName(parentId: string, name: string, exceptId: string): string {
    if (!this.siblingNamed(parentId, name, exceptId)) return name;
    const [base, ext] = splitExtension(name);
    for (let n = 1; ; n++) {
      const candidate = `${base} (${n})${ext}`;
      if (!this.siblingNamed(parentId, candidate, exceptId)) return candidate;
    }
  }

  abortUpload(session: UploadSession): void {
    session.state = "aborted";
    session.parts.clear();
    if (session.spoolFile) this.spool.remove(session.spoolFile);
    session.spoolFile = null;
    const item = this.items.get(session.fileId);
    if (item && item.status === "pending") item.status = "aborted";
  }

  // ---- changes made on the server side (another user, the web application) ---------------------

  /**
   * A tree in the fixture's form made below a data room or folder at once, as another user's
   * upload of a whole folder would; ids come from the paths, as a fixture's do.
   */
  remoteCreateTree(parentRef: string, children: FixtureItem[]): void {
    const parent = this.requireContainer(parentRef);
    for (const child of children) {
      if (this.siblingNamed(parent.id, child.name)) throw new DomainError(`${child.type}.name.already.exists`);
      if (!isValidName(child.name)) throw new DomainError(`${child.type}.name.is.not.valid`);
    }
    const room = this.datarooms.get(this.dataroomOf(parent))!;
    const parentPath = this.pathOf(parent.id)!;
    const now = this.now();
    for (const child of children) this.seedItem(child, room, parent.id, parentPath, now);
  }

  remoteCreateFile(parentRef: string, name: string, blob: Blob, lastModified?: number): Item {
    const parent = this.requireContainer(parentRef);
    if (this.siblingNamed(parent.id, name)) throw new DomainError("file.name.already.exists");
    if (!isValidName(name)) throw new DomainError("filename.not.compatible.with.system");
    const now = this.now();
    const item: Item = {
      id: randomUUID(),
      type: "FILE",
      dataroomId: this.dataroomOf(parent),
      parentId: parent.id,
      name,
      createdAt: now,
      lastModified: lastModified ?? now,
      accessibleSince: now,
      public: false,
      fileState: "ACCESSIBLE",
      status: "live",
      versionSetId: randomUUID(),
      version: 1,
      blob,
      size: blobSize(blob),
      uploadedBy: null,
    };
    this.insert(item);
    return item;
  }

  remoteNewVersion(ref: string, blob: Blob, lastModified?: number): Item {
    const current = this.requireItem(ref);
    if (current.type !== "FILE") throw new DomainError("file.version.error");
    const now = this.now();
    const versions = [...this.items.values()].filter((i) => i.versionSetId === current.versionSetId);
    const item: Item = {
      ...current,
      id: randomUUID(),
      createdAt: now,
      lastModified: lastModified ?? now,
      accessibleSince: now,
      version: 1 + Math.max(...versions.map((i) => i.version ?? 0)),
      blob,
      size: blobSize(blob),
      uploadedBy: null,
    };
    this.supersede(current);
    this.insert(item);
    return item;
  }

  setPublic(ref: string, value: boolean): void {
    const node = this.resolve(ref);
    if (!node) throw new DomainError("file.not.found");
    node.public = value;
  }

  setFileState(ref: string, state: FileState): Item {
    if (!FILE_STATES.includes(state)) throw new DomainError("file.state.is.not.valid", "validation.errors.detected");
    const item = this.requireItem(ref);
    if (state === "DELETED") this.markDeleted(item);
    else item.fileState = state;
    return item;
  }

  /** Lists a file with this size from now on (null: no size); its content stays as it is. */
  listSizeAs(ref: string, size: number | null): Item {
    const item = this.requireItem(ref);
    if (item.type !== "FILE") throw new DomainError("file.not.found");
    item.listedSize = size;
    return item;
  }

  requireItem(ref: string): Item {
    const node = this.resolve(ref);
    if (!node || !("type" in node)) throw new DomainError("file.not.found");
    return node;
  }

  requireContainer(ref: string): Dataroom | Item {
    const node = this.resolve(ref);
    if (!node || ("type" in node && node.type !== "FOLDER")) throw new DomainError("parent.folder.does.not.exist");
    return node;
  }

  createDataroom(d: FixtureDataroom): Dataroom {
    const id = d.id ?? randomUUID();
    if (this.datarooms.has(id) || this.items.has(id)) throw new DomainError("dataroom.already.exists");
    this.seedDataroom({ ...d, id }, this.now());
    return this.datarooms.get(id)!;
  }

  deleteDataroom(ref: string): void {
    const node = this.resolve(ref);
    if (!node || "type" in node) throw new DomainError("dataroom.not.found");
    this.datarooms.delete(node.id);
    const drop = (parentId: string) => {
      for (const id of this.childIndex.get(parentId) ?? []) {
        drop(id);
        this.items.delete(id);
      }
      this.childIndex.delete(parentId);
    };
    drop(node.id);
  }

  /** Removes an item and everything below it as if it had never been there (a restore to an older tree). */
  forget(ref: string): void {
    const item = this.requireItem(ref);
    const drop = (id: string): void => {
      for (const child of [...(this.childIndex.get(id) ?? [])]) drop(child);
      this.childIndex.delete(id);
      this.items.delete(id);
    };
    this.childIndex.get(item.parentId)?.delete(item.id);
    drop(item.id);
  }

  // ---- snapshot --------------------------------------------------------------------------------

  snapshot(): ModelSnapshot {
    return {
      users: [...this.users.values()].map((u) => ({
        username: u.username,
        uuid: u.uuid,
        email: u.email,
        roleNames: u.roleNames,
        enabled: u.enabled,
        storageQuota: u.storageQuota,
        usedBytes: this.usedBytes(u.username),
      })),
      datarooms: [...this.datarooms.values()].map((d) => ({
        id: d.id,
        name: d.name,
        path: `/${d.name}`,
        encrypted: d.encrypted,
        public: d.public,
        createdAt: d.createdAt,
        totalFileSize: this.totalSize(d.id),
        roles: Object.fromEntries(d.roles),
      })),
      items: [...this.items.values()].map((i) => ({
        id: i.id,
        type: i.type,
        dataroomId: i.dataroomId,
        parentId: i.parentId,
        name: i.name,
        path: this.pathOf(i.id),
        status: i.status,
        fileState: i.fileState,
        size: i.type === "FILE" ? i.size : this.totalSize(i.id),
        createdAt: i.createdAt,
        lastModified: i.lastModified,
        accessibleSince: i.accessibleSince,
        public: i.public,
        publiclyShared: this.isPublic(i),
        fileVersionSetId: i.versionSetId,
        fileVersion: i.version,
        uploadedBy: i.uploadedBy,
      })),
      uploads: [...this.uploads.values()].map((s) => ({
        fileId: s.fileId,
        method: s.method,
        state: s.state,
        username: s.username,
        strategy: s.strategy,
        size: s.size,
        partSize: s.partSize,
        committedParts: [...s.parts.keys()].sort((a, b) => a - b),
        createdAt: s.createdAt,
        completedAt: s.completedAt,
      })),
    };
  }

  contentOf(ref: string): Buffer | null {
    const item = this.resolve(ref) ?? this.items.get(ref);
    if (!item || !("blob" in item) || !item.blob) return null;
    return blobBytes(item.blob);
  }

  contentSha256Of(ref: string): string | null {
    const item = this.resolve(ref) ?? this.items.get(ref);
    if (!item || !("blob" in item) || !item.blob) return null;
    return blobSha256(item.blob);
  }
}

export interface ModelSnapshot {
  users: Array<{
    username: string;
    uuid: string;
    email: string;
    roleNames: string[];
    enabled: boolean;
    storageQuota: number | null;
    usedBytes: number;
  }>;
  datarooms: Array<{
    id: string;
    name: string;
    path: string;
    encrypted: boolean;
    public: boolean;
    createdAt: number;
    totalFileSize: number;
    roles: Record<string, string[]>;
  }>;
  items: Array<{
    id: string;
    type: ContentType;
    dataroomId: string;
    parentId: string;
    name: string;
    path: string | null;
    status: ItemStatus;
    fileState: FileState;
    size: number;
    createdAt: number;
    lastModified: number;
    accessibleSince: number;
    public: boolean;
    publiclyShared: boolean;
    fileVersionSetId: string | null;
    fileVersion: number | null;
    uploadedBy: string | null;
  }>;
  uploads: Array<{
    fileId: string;
    method: "v1" | "v2";
    state: UploadSession["state"];
    username: string;
    strategy: UploadStrategy;
    size: number;
    partSize: number;
    committedParts: number[];
    createdAt: number;
    completedAt: number | null;
  }>;
}

function fixtureBlob(f: FixtureItem, seed: string): Blob {
  if (f.content !== undefined) return { kind: "bytes", data: Buffer.from(f.content, "utf8") };
  if (f.contentBase64 !== undefined) return { kind: "bytes", data: Buffer.from(f.contentBase64, "base64") };
  return { kind: "generated", size: f.size ?? 0, seed };
}
