import type { Blob } from "./content.js";
import { ControlError, DomainError } from "./errors.js";
import type { ActiveFault, FaultRule } from "./faults.js";
import { FileState, Fixture, FixtureDataroom, FixtureItem, parseTime, FixtureTime } from "./fixture.js";
import { json, Reply, Request } from "./http.js";
import type { ModelSnapshot } from "./model.js";
import type { AuthorizeMode, TokenAnswer } from "./oauth.js";
import type { LoggedRequest, RequestFilter, ServerState } from "./state.js";

export const CONTROL_PREFIX = "/__control";

export type UnreachableMode = "refuse" | "blackhole";

/** What the control needs of the transport: making the port stop answering and answer again. */
export interface Transport {
  setUnreachable(mode: UnreachableMode, ms?: number): void;
  setReachable(): Promise<void>;
  unreachableMode(): UnreachableMode | null;
}

export interface ContentSource {
  /** UTF-8 text. */
  content?: string;
  contentBase64?: string;
  /** A generated text of this many bytes (when neither content nor contentBase64 is given). */
  size?: number;
  lastModified?: FixtureTime;
}

export interface SettingsPatch {
  /** Replaces the `config` of GET /api/2/config/profile. */
  config?: Record<string, unknown>;
  /** Merged into the system configuration; null removes a key. */
  systemConfiguration?: Record<string, string | string[] | null>;
  apiLevels?: unknown;
  /** Part size of sessions registered from now on. */
  partSize?: number;
  accessTokenTtlSeconds?: number | null;
  clientSecret?: string | null;
  /** PNG bytes of the logo; null makes it answer 404. */
  logoBase64?: string | null;
}

type ItemView = ModelSnapshot["items"][number] | ModelSnapshot["datarooms"][number];

let generatedSeq = 0;

function blobOf(source: ContentSource): Blob {
  if (source.content !== undefined) return { kind: "bytes", data: Buffer.from(source.content, "utf8") };
  if (source.contentBase64 !== undefined) return { kind: "bytes", data: Buffer.from(source.contentBase64, "base64") };
  return { kind: "generated", size: source.size ?? 0, seed: `remote-${++generatedSeq}` };
}

function mtime(source: ContentSource): number | undefined {
  return source.lastModified === undefined ? undefined : parseTime(source.lastModified, Date.now());
}

/**
 * The control API in process. Every method also exists on the HTTP control API and on the client
 * of `createControlClient`, where it answers a promise.
 */
export class Control {
  constructor(
    private readonly state: ServerState,
    private readonly transport: Transport,
  ) {}

  /** Seeds the model anew from this fixture, or from the last one given; tokens and faults are cleared. */
  reset(fixture?: Fixture): void {
    this.state.reset(fixture);
  }

  model(): ModelSnapshot {
    return this.state.model.snapshot();
  }

  /** A data room or live item by id or path ("/Room/Folder/file.txt"), as `model()` shows it; null when there is none. */
  find(ref: string): ItemView | null {
    const node = this.state.model.resolve(ref);
    if (!node) return null;
    const snap = this.state.model.snapshot();
    return snap.items.find((i) => i.id === node.id) ?? snap.datarooms.find((d) => d.id === node.id) ?? null;
  }

  /** A live file or folder by id or path, as `model()` shows it; null for anything else. */
  item(ref: string): ModelSnapshot["items"][number] | null {
    const node = this.state.model.resolve(ref);
    if (!node || !("type" in node)) return null;
    return this.state.model.snapshot().items.find((i) => i.id === node.id) ?? null;
  }

  /** The bytes of a file (any version) by id or path. */
  content(ref: string): Buffer | null {
    return this.state.model.contentOf(ref);
  }

  /** The hex SHA-256 of a file's content (any version), read without holding it whole; null when there is none. */
  contentSha256(ref: string): string | null {
    return this.state.model.contentSha256Of(ref);
  }

  requests(filter: RequestFilter = {}): LoggedRequest[] {
    return this.state.log.list(filter);
  }

  /** The sequence number of the latest logged request, to read only later ones with `since`. */
  lastRequestSeq(): number {
    return this.state.log.lastSeq;
  }

  clearRequests(): void {
    this.state.log.clear();
  }

  /** How many TLS connections the server accepted (handshake completed) since the last reset. */
  connections(): { accepted: number } {
    return { accepted: this.state.tlsConnections };
  }

  fault(rule: FaultRule): ActiveFault {
    return this.state.faults.add(rule);
  }

  faults(): ActiveFault[] {
    return this.state.faults.list();
  }

  removeFault(id: string): boolean {
    return this.state.faults.remove(id);
  }

  /** Removes every fault, ends every stall and makes the port answer again. */
  async restore(): Promise<void> {
    this.state.faults.clear();
    await this.transport.setReachable();
  }

  /** The port stops answering: "refuse" closes it (connections refused), "blackhole" accepts and never answers. */
  unreachable(options: { mode?: UnreachableMode; ms?: number } = {}): void {
    const mode = options.mode ?? "refuse";
    if (mode !== "refuse" && mode !== "blackhole") throw new ControlError(400, "mode must be refuse or blackhole");
    this.transport.setUnreachable(mode, options.ms);
  }

  /** Grants tokens to a user without the browser flow. */
  createToken(username: string): TokenAnswer {
    if (!this.state.model.user(username)) throw new ControlError(404, `No user ${username}`);
    return this.state.oauth.grant(username);
  }

  expireTokens(select: { username?: string; accessToken?: string } = {}): { expired: number } {
    return { expired: this.state.oauth.expire(select) };
  }

  revokeTokens(select: { username?: string } = {}): { revoked: number } {
    return { revoked: this.state.oauth.revoke(select) };
  }

  tokens(): ReturnType<ServerState["oauth"]["counts"]> {
    return this.state.oauth.counts();
  }

  /** How /oauth2/authorize answers from now on: { approve: username }, { deny: error } or null for the login form. */
  authorize(mode: AuthorizeMode): void {
    if (mode && "approve" in mode && !this.state.model.user(mode.approve)) {
      throw new ControlError(404, `No user ${mode.approve}`);
    }
    this.state.oauth.authorizeMode = mode;
  }

  settings(patch: SettingsPatch): void {
    const s = this.state;
    if (patch.config !== undefined) s.config = structuredClone(patch.config);
    for (const [k, v] of Object.entries(patch.systemConfiguration ?? {})) {
      if (v === null) s.systemConfiguration.delete(k);
      else s.systemConfiguration.set(k, v);
    }
    if (patch.apiLevels !== undefined) s.apiLevels = structuredClone(patch.apiLevels);
    if (patch.partSize !== undefined) {
      if (!Number.isSafeInteger(patch.partSize) || patch.partSize < 1) throw new ControlError(400, "partSize must be above 0");
      s.model.partSize = patch.partSize;
    }
    if (patch.accessTokenTtlSeconds !== undefined) s.oauth.accessTokenTtlSeconds = patch.accessTokenTtlSeconds;
    if (patch.clientSecret !== undefined) s.oauth.clientSecret = patch.clientSecret;
    if (patch.logoBase64 !== undefined) s.logo = patch.logoBase64 === null ? null : Buffer.from(patch.logoBase64, "base64");
  }

  // ---- changes on the server side, as another user would make them ------------------------------

  createFolder(args: { parent: string; name: string; public?: boolean }): ItemView {
    const parent = this.state.model.requireContainer(args.parent);
    const folder = this.state.model.createFolder(null, parent.id, args.name);
    if (args.public) folder.public = true;
    return this.find(folder.id)!;
  }

  createFile(args: { parent: string; name: string } & ContentSource): ItemView {
    const item = this.state.model.remoteCreateFile(args.parent, args.name, blobOf(args), mtime(args));
    return this.find(item.id)!;
  }

  /** A whole tree below `parent` at once (fixture items); answers the number of items made. */
  createTree(args: { parent: string; children: FixtureItem[] }): { items: number } {
    const count = (items: FixtureItem[]): number => items.reduce((n, item) => n + 1 + count(item.children ?? []), 0);
    this.state.model.remoteCreateTree(args.parent, args.children ?? []);
    return { items: count(args.children ?? []) };
  }

  rename(args: { item: string; name: string }): ItemView {
    const item = this.state.model.requireItem(args.item);
    this.state.model.rename(null, item.id, args.name, item.type);
    return this.find(item.id)!;
  }

  move(args: { item: string; parent: string }): ItemView {
    const item = this.state.model.requireItem(args.item);
    const parent = this.state.model.requireContainer(args.parent);
    this.state.model.move(null, [item.id], parent.id);
    return this.find(item.id)!;
  }

  delete(args: { item: string }): ItemView {
    const item = this.state.model.requireItem(args.item);
    this.state.model.deleteContents(null, [item.id]);
    return this.find(item.id)!;
  }

  /** A new version of a file: a new id in the same version set; the old id leaves the listings. */
  newVersion(args: { item: string } & ContentSource): ItemView {
    const item = this.state.model.remoteNewVersion(args.item, blobOf(args), mtime(args));
    return this.find(item.id)!;
  }

  /** The item and everything below it were never on the server (it was restored to an older tree). */
  forget(args: { item: string }): void {
    this.state.model.forget(args.item);
  }

  setPublic(args: { item: string; public: boolean }): ItemView {
    this.state.model.setPublic(args.item, args.public);
    return this.find(args.item)!;
  }

  setFileState(args: { item: string; fileState: FileState }): ItemView {
    const item = this.state.model.setFileState(args.item, args.fileState);
    return this.find(item.id)!;
  }

  /** Listings answer this size for the file (null: none) while its content stays: a server's fault. */
  listSizeAs(args: { item: string; size: number | null }): ItemView {
    const item = this.state.model.listSizeAs(args.item, args.size);
    return this.find(item.id)!;
  }

  createDataroom(args: FixtureDataroom): ItemView {
    const room = this.state.model.createDataroom(args);
    return this.find(room.id)!;
  }

  renameDataroom(args: { dataroom: string; name: string }): ItemView {
    const room = this.dataroom(args.dataroom);
    room.name = args.name;
    return this.find(room.id)!;
  }

  deleteDataroom(args: { dataroom: string }): void {
    this.state.model.deleteDataroom(args.dataroom);
  }

  /** Sets a user's roles on a data room; null takes the user's access away. */
  setRoles(args: { dataroom: string; username: string; roles: string[] | null }): ItemView {
    const room = this.dataroom(args.dataroom);
    if (args.roles === null) room.roles.delete(args.username);
    else room.roles.set(args.username, args.roles);
    return this.find(room.id)!;
  }

  private dataroom(ref: string) {
    const node = this.state.model.resolve(ref);
    if (!node || "type" in node) throw new ControlError(404, `No data room ${ref}`);
    return node;
  }
}

const REMOTE_OPS = [
  "createFolder",
  "createFile",
  "createTree",
  "rename",
  "move",
  "delete",
  "newVersion",
  "setPublic",
  "setFileState",
  "listSizeAs",
  "forget",
  "createDataroom",
  "renameDataroom",
  "deleteDataroom",
  "setRoles",
] as const;

/** The control API over HTTP, under CONTROL_PREFIX. */
export async function handleControl(control: Control, req: Request): Promise<Reply> {
  const path = req.path.slice(CONTROL_PREFIX.length);
  const m = req.method;
  const raw = await req.body();
  let body: any = undefined;
  if (raw.length > 0) {
    try {
      body = JSON.parse(raw.toString("utf8"));
    } catch {
      return json(400, { error: "Body is not valid JSON" });
    }
  }
  try {
    const q = req.query;
    const ok = (value: unknown = { ok: true }) => json(200, value ?? null);
    if (path === "/model" && m === "GET") return ok(control.model());
    if (path === "/find" && m === "GET") return ok(control.find(q.get("ref") ?? ""));
    if (path === "/item" && m === "GET") return ok(control.item(q.get("ref") ?? ""));
    if (path === "/content" && m === "GET") {
      const bytes = control.content(q.get("ref") ?? "");
      if (!bytes) return json(404, { error: "No content" });
      return { status: 200, headers: { "content-type": "application/octet-stream" }, body: bytes };
    }
    if (path === "/content/sha256" && m === "GET") return ok({ sha256: control.contentSha256(q.get("ref") ?? "") });
    if (path === "/reset" && m === "POST") return ok(control.reset(body ?? undefined));
    if (path === "/requests" && m === "GET") {
      const since = q.get("since");
      const filter: RequestFilter = {};
      if (since !== null) filter.since = Number(since);
      for (const key of ["method", "path", "pathPrefix", "operation"] as const) {
        const v = q.get(key);
        if (v !== null) filter[key] = v;
      }
      return ok({ lastSeq: control.lastRequestSeq(), requests: control.requests(filter) });
    }
    if (path === "/requests" && m === "DELETE") return ok(control.clearRequests());
    if (path === "/connections" && m === "GET") return ok(control.connections());
    if (path === "/faults" && m === "GET") return ok(control.faults());
    if (path === "/faults" && m === "POST") return ok(control.fault(body));
    if (path === "/faults" && m === "DELETE") return ok(await control.restore());
    if (path.startsWith("/faults/") && m === "DELETE") return ok({ removed: control.removeFault(path.slice(8)) });
    if (path === "/restore" && m === "POST") return ok(await control.restore());
    if (path === "/unreachable" && m === "POST") {
      // Answer first: with "refuse" the port closes right after.
      setImmediate(() => control.unreachable(body ?? {}));
      return ok();
    }
    if (path === "/tokens" && m === "GET") return ok(control.tokens());
    if (path === "/tokens" && m === "POST") return ok(control.createToken(body?.username));
    if (path === "/tokens/expire" && m === "POST") return ok(control.expireTokens(body ?? {}));
    if (path === "/tokens/revoke" && m === "POST") return ok(control.revokeTokens(body ?? {}));
    if (path === "/authorize" && m === "PUT") return ok(control.authorize(body ?? null));
    if (path === "/settings" && m === "PATCH") return ok(control.settings(body ?? {}));
    if (path.startsWith("/remote/") && m === "POST") {
      const op = path.slice(8) as (typeof REMOTE_OPS)[number];
      if (!REMOTE_OPS.includes(op)) return json(404, { error: `Unknown remote operation ${op}` });
      return ok((control[op] as (a: unknown) => unknown).call(control, body ?? {}));
    }
    return json(404, { error: `Unknown control route ${m} ${req.path}` });
  } catch (e) {
    if (e instanceof ControlError) return json(e.status, { error: e.message });
    if (e instanceof DomainError) return json(409, { error: e.code });
    return json(500, { error: (e as Error).message });
  }
}
