import { createHash } from "node:crypto";
import { open } from "node:fs/promises";
import { type Blob, blobSize, blobStream } from "./content.js";
import { DomainError } from "./errors.js";
import { parseOperation, resultJson, runOperation } from "./graphql.js";
import { headerValue, html, json, Reply, Request } from "./http.js";
import { boundaryOf, parseMultipart } from "./multipart.js";
import type { UploadSession, User } from "./model.js";
import type { ServerState } from "./state.js";

export const STORAGE_PREFIX = "/api/storage/v1/uploads";

const MIME_TYPES: Record<string, string> = {
  txt: "text/plain",
  md: "text/markdown",
  csv: "text/csv",
  json: "application/json",
  pdf: "application/pdf",
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  zip: "application/zip",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
};

function mimeTypeOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return (dot >= 0 && MIME_TYPES[name.slice(dot + 1).toLowerCase()]) || "application/octet-stream";
}

function methodNotAllowed(allow: string): Reply {
  return json(405, { error: "method.not.allowed" }, { allow });
}

export function userRecord(user: User): Record<string, unknown> {
  const record: Record<string, unknown> = {
    uuid: user.uuid,
    pipId: user.pipId,
    email: user.email,
    username: user.username,
    language: user.language,
    samlUser: user.samlUser,
    enabled: user.enabled,
    pipEnabled: user.pipEnabled,
    roleNames: user.roleNames,
  };
  if (user.userGroup) record["userGroup"] = user.userGroup;
  for (const [key, value] of Object.entries(user.recordOverrides)) {
    if (value === null) delete record[key];
    else record[key] = value;
  }
  return record;
}

/** Parses an RFC 9530 Content-Digest field and answers the sha-256 member's bytes. */
function sha256FromContentDigest(value: string | undefined): Buffer | null {
  if (!value) return null;
  for (const member of value.split(",")) {
    const match = /^\s*sha-256\s*=\s*:([A-Za-z0-9+/=]*):\s*$/i.exec(member);
    if (match) {
      const bytes = Buffer.from(match[1]!, "base64");
      return bytes.length === 32 ? bytes : null;
    }
  }
  return null;
}

function partCount(session: UploadSession): number {
  return session.size === 0 ? 0 : Math.ceil(session.size / session.partSize);
}

/** The state as it is now, after a wait (no narrowing from earlier checks). */
const stateOf = (session: UploadSession): UploadSession["state"] => session.state;

function partLength(session: UploadSession, n: number): number {
  return Math.min(session.partSize, session.size - (n - 1) * session.partSize);
}

/**
 * The page's own networking (token requests, the logo) reaches the server from the program's page origin,
 * so every origin is allowed, as a server configured for the program would allow that one.
 */
export function corsHeaders(req: Request): Record<string, string> {
  const origin = headerValue(req.headers, "origin");
  if (!origin) return {};
  return {
    "access-control-allow-origin": origin,
    vary: "Origin",
    "access-control-expose-headers": "WWW-Authenticate, Content-Disposition, Content-Length",
  };
}

function preflight(req: Request): Reply {
  const headers: Record<string, string> = {
    "access-control-allow-methods": "GET, POST, PUT, DELETE, OPTIONS",
    "access-control-allow-headers": headerValue(req.headers, "access-control-request-headers") ?? "authorization, content-type, accept",
    "access-control-max-age": "600",
  };
  if (headerValue(req.headers, "access-control-request-private-network") === "true") {
    headers["access-control-allow-private-network"] = "true";
  }
  return { status: 204, headers, body: "" };
}

export class Routes {
  constructor(private readonly state: ServerState) {}

  async handle(req: Request): Promise<Reply> {
    const { path, method } = req;
    if (method === "OPTIONS") return preflight(req);
    if (path === "/oauth2/authorize") return this.state.oauth.authorize(req);
    if (path === "/oauth2/token") return this.state.oauth.tokenEndpoint(req);
    if (path === "/api") return method === "GET" ? json(200, { apiLevels: this.state.apiLevels }) : methodNotAllowed("GET");
    if (path === "/api/2/config/profile") {
      return method === "GET" ? json(200, { config: this.state.config }) : methodNotAllowed("GET");
    }
    if (path === "/webui/static/logo.png") {
      if (method !== "GET") return methodNotAllowed("GET");
      if (!this.state.logo) return json(404, { error: "not.found" });
      return { status: 200, headers: { "content-type": "image/png", "cache-control": "max-age=3600" }, body: this.state.logo };
    }
    if (path === "/vaultbays" || path.startsWith("/vaultbays/")) {
      return html(200, "<!doctype html><title>Vaultbays</title><h1>Vaultbays web application (test server)</h1>");
    }
    if (path.startsWith(`${STORAGE_PREFIX}/`)) return this.storage(req);
    if (path === "/graphql") return this.withUser(req, (u) => this.graphql(req, u));
    if (path === "/api/2/user") {
      if (method !== "GET") return methodNotAllowed("GET");
      return this.withUser(req, async (u) => json(200, { user: userRecord(this.state.model.user(u)!) }));
    }
    if (path === "/datarooms/downloadfile") {
      if (method !== "GET") return methodNotAllowed("GET");
      return this.withUser(req, async (u) => this.download(req, u));
    }
    if (path === "/datarooms/upload/file") {
      if (method !== "POST") return methodNotAllowed("POST");
      return this.withUser(req, (u) => this.uploadV1(req, u));
    }
    return json(404, { error: "not.found", path });
  }

  private async withUser(req: Request, run: (username: string) => Promise<Reply>): Promise<Reply> {
    const auth = this.state.oauth.authenticate(req.headers);
    if (!auth.ok) {
      await req.body().catch(() => undefined);
      return auth.reply;
    }
    req.note.user = auth.username;
    return run(auth.username);
  }

  // ---- GraphQL --------------------------------------------------------------------------------

  private async graphql(req: Request, username: string): Promise<Reply> {
    let query: unknown;
    let operationName: unknown;
    let variables: unknown;
    if (req.method === "POST") {
      const type = headerValue(req.headers, "content-type") ?? "";
      const raw = await req.body();
      if (!/^application\/(json|graphql-response\+json)\b/i.test(type)) {
        return json(415, { errors: [{ message: `Unsupported Content-Type: ${type || "none"}` }] });
      }
      let body: unknown;
      try {
        body = JSON.parse(raw.toString("utf8"));
      } catch (e) {
        return json(400, { errors: [{ message: `Request body is not valid JSON: ${(e as Error).message}` }] });
      }
      if (typeof body !== "object" || body === null || Array.isArray(body)) {
        return json(400, { errors: [{ message: "Request body must be a JSON object" }] });
      }
      ({ query, operationName, variables } = body as Record<string, unknown>);
    } else if (req.method === "GET") {
      query = req.query.get("query") ?? undefined;
      operationName = req.query.get("operationName") ?? undefined;
      const v = req.query.get("variables");
      try {
        variables = v ? JSON.parse(v) : undefined;
      } catch {
        return json(400, { errors: [{ message: "variables is not valid JSON" }] });
      }
    } else {
      return methodNotAllowed("GET, POST");
    }
    if (typeof query !== "string" || query.length === 0) return json(400, { errors: [{ message: "No query given" }] });
    if (operationName !== undefined && operationName !== null && typeof operationName !== "string") {
      return json(400, { errors: [{ message: "operationName must be a string" }] });
    }
    if (variables !== undefined && variables !== null && (typeof variables !== "object" || Array.isArray(variables))) {
      return json(400, { errors: [{ message: "variables must be an object" }] });
    }
    const parsed = parseOperation(query, operationName as string | null | undefined);
    req.note.operation = parsed.operationName;
    req.note.variables = variables ?? null;
    if (req.method === "GET" && parsed.operationType === "mutation") {
      return json(405, { errors: [{ message: "Mutations must be sent with POST" }] }, { allow: "POST" });
    }
    const result = runOperation(parsed, variables as Record<string, unknown> | null, {
      model: this.state.model,
      username,
      systemConfiguration: this.state.systemConfiguration,
      storagePrefix: STORAGE_PREFIX,
    });
    return json(200, resultJson(result));
  }

  // ---- download and single-request upload -----------------------------------------------------

  private download(req: Request, username: string): Reply {
    const fileId = req.query.get("fileId");
    if (!fileId) return json(400, { error: "file.id.missing" });
    const model = this.state.model;
    const item = model.items.get(fileId.toLowerCase());
    const servable = item && item.type === "FILE" && (item.status === "live" || item.status === "superseded");
    if (!item || !servable || item.fileState === "DELETED" || !item.blob) return json(404, { error: "file.not.found" });
    if (!model.canRead({ username }, item.dataroomId)) return json(403, { error: "user.has.no.access.to.dataroom" });
    const blob = item.blob;
    const size = blobSize(blob);
    return {
      status: 200,
      headers: {
        "content-type": mimeTypeOf(item.name),
        "content-disposition": `attachment; filename*=UTF-8''${encodeURIComponent(item.name)}`,
        "content-length": String(size),
      },
      body: () => blobStream(blob),
      length: size,
    };
  }

  private async uploadV1(req: Request, username: string): Promise<Reply> {
    const body = await req.body();
    const fileId = req.query.get("fileId");
    if (!fileId) return json(400, { error: "file.id.missing" });
    const session = this.state.model.uploads.get(fileId.toLowerCase());
    if (!session || session.method !== "v1") return json(404, { error: "file.not.found" });
    if (session.username !== username) return json(403, { error: "user.is.not.authorized.to.register.file" });
    if (session.state !== "open") return json(409, { error: `upload.already.${session.state}` });
    const boundary = boundaryOf(headerValue(req.headers, "content-type"));
    if (!boundary) return json(415, { error: "multipart.form.data.expected" });
    const parts = parseMultipart(body, boundary);
    if (!parts) return json(400, { error: "multipart.body.is.not.valid" });
    const file = parts.find((p) => p.name === "file");
    if (!file) return json(400, { error: "file.part.missing" });
    if (file.data.length !== session.size) {
      return json(400, { error: "file.size.does.not.match.registration", expected: session.size, received: file.data.length });
    }
    return this.finish(session, { kind: "bytes", data: Buffer.from(file.data) });
  }

  private finish(session: UploadSession, content: Blob): Reply {
    try {
      const item = this.state.model.completeUpload(session, content);
      return json(200, {
        fileId: item.id,
        name: item.name,
        size: item.size,
        fileVersionSetId: item.versionSetId,
        fileVersion: item.version,
      });
    } catch (e) {
      if (e instanceof DomainError) return json(409, { error: e.code });
      throw e;
    }
  }

  // ---- storage interface ----------------------------------------------------------------------

  private async storage(req: Request): Promise<Reply> {
    const rest = req.path.slice(STORAGE_PREFIX.length + 1).split("/");
    const fileId = (rest[0] ?? "").toLowerCase();
    const body = await req.body();
    const session = this.state.model.uploads.get(fileId);
    const permit = headerValue(req.headers, "x-upload-permit");
    const known = session && session.method === "v2";
    let kind: "part" | "complete" | "session" | null = null;
    if (rest.length === 3 && rest[1] === "parts") kind = "part";
    else if (rest.length === 2 && rest[1] === "complete") kind = "complete";
    else if (rest.length === 1) kind = "session";
    if (kind === null) return json(404, { error: "not.found" });
    const allowed = { part: "PUT", complete: "POST", session: "DELETE" }[kind];
    if (req.method !== allowed) return methodNotAllowed(allowed);
    if (!known) return json(404, { error: "upload.session.not.found" });
    if (!permit) return json(401, { error: "upload.permit.missing" });
    if (permit !== session.permit) return json(403, { error: "upload.permit.invalid" });

    if (kind === "session") {
      if (session.state === "completed") return json(409, { error: "upload.already.completed" });
      this.state.model.abortUpload(session);
      return { status: 204, body: "" };
    }
    if (session.state === "aborted") return json(409, { error: "upload.session.aborted" });

    if (kind === "complete") {
      if (session.state === "completed") {
        return json(200, { fileId: session.fileId, size: session.size, alreadyCompleted: true });
      }
      const count = partCount(session);
      const missing: number[] = [];
      for (let n = 1; n <= count; n++) if (!session.parts.has(n)) missing.push(n);
      if (missing.length > 0) return json(409, { error: "upload.parts.missing", missingParts: missing });
      const content: Blob = session.spoolFile
        ? { kind: "file", path: session.spoolFile, size: session.size }
        : { kind: "bytes", data: Buffer.alloc(0) };
      return this.finish(session, content);
    }

    if (session.state === "completed") return json(409, { error: "upload.already.completed" });
    const numberText = rest[2]!;
    const n = /^[1-9]\d*$/.test(numberText) ? Number(numberText) : NaN;
    const count = partCount(session);
    if (!Number.isSafeInteger(n) || n > count) {
      return json(400, { error: "part.number.is.not.valid", partCount: count });
    }
    const expected = sha256FromContentDigest(headerValue(req.headers, "content-digest"));
    if (!expected) return json(400, { error: "content.digest.missing" });
    if (body.length !== partLength(session, n)) {
      return json(400, { error: "part.size.is.not.valid", expected: partLength(session, n), received: body.length });
    }
    if (!createHash("sha256").update(body).digest().equals(expected)) return json(400, { error: "content.digest.mismatch" });
    try {
      await this.spoolPart(session, n, body);
    } catch (e) {
      if (stateOf(session) === "open") throw e;
    }
    // Aborted (its spool file gone) while the part was written.
    if (stateOf(session) === "aborted") return json(409, { error: "upload.session.aborted" });
    session.parts.add(n);
    return json(200, { partNumber: n, size: body.length });
  }

  /** Writes a part at its offset in the session's spool file (a part sent again overwrites itself). */
  private async spoolPart(session: UploadSession, n: number, body: Buffer): Promise<void> {
    // Made in the same turn as the check, so two parts arriving together share one file.
    session.spoolFile ??= this.state.model.spool.create();
    const file = await open(session.spoolFile, "r+");
    try {
      await file.write(body, 0, body.length, (n - 1) * session.partSize);
    } finally {
      await file.close();
    }
  }
}
