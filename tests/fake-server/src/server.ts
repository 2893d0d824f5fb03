import { createServer as createHttpServer, IncomingMessage, Server as HttpServer, ServerResponse } from "node:http";
import { createServer as createHttpsServer, Server as HttpsServer } from "node:https";
import { createServer as createNetServer, Server as NetServer, Socket } from "node:net";
import { Readable } from "node:stream";
import { CONTROL_PREFIX, Control, handleControl, Transport, UnreachableMode } from "./control.js";
import { repeatedPage, type ActiveFault } from "./faults.js";
import { parseOperation } from "./graphql.js";
import { json, Reply, Request } from "./http.js";
import { corsHeaders, Routes } from "./routes.js";
import type { LoggedRequest, ServerState } from "./state.js";
import type { TlsMaterial } from "./tls.js";

const HOST = "127.0.0.1";

class DroppedError extends Error {}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Reads a request body once, optionally slowed down or cut off by a fault. */
class BodyReader {
  private promise: Promise<Buffer> | null = null;
  bytesPerSecond: number | null = null;
  dropAfter: number | null = null;
  onDrop: () => void = () => undefined;
  bytes = 0;

  constructor(private readonly req: IncomingMessage) {}

  read = (): Promise<Buffer> => (this.promise ??= this.collect());

  private collect(): Promise<Buffer> {
    const req = this.req;
    return new Promise((resolve, reject) => {
      const chunks: Buffer[] = [];
      let done = false;
      const fail = (e: Error) => {
        if (done) return;
        done = true;
        reject(e);
      };
      if (this.dropAfter !== null && this.dropAfter <= 0) {
        this.onDrop();
        fail(new DroppedError());
        return;
      }
      req.on("data", (chunk: Buffer) => {
        if (done) return;
        this.bytes += chunk.length;
        if (this.dropAfter !== null && this.bytes >= this.dropAfter) {
          this.onDrop();
          fail(new DroppedError());
          return;
        }
        chunks.push(chunk);
        if (this.bytesPerSecond) {
          req.pause();
          setTimeout(() => req.resume(), (chunk.length / this.bytesPerSecond) * 1000);
        }
      });
      req.on("end", () => {
        if (done) return;
        done = true;
        resolve(Buffer.concat(chunks));
      });
      req.on("error", fail);
      req.on("close", () => {
        if (!req.complete) fail(new DroppedError());
      });
    });
  }
}

function queryObject(params: URLSearchParams): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const [k, v] of params) {
    const prev = out[k];
    out[k] = prev === undefined ? v : Array.isArray(prev) ? [...prev, v] : [prev, v];
  }
  return out;
}

/** The body cut to `length` bytes, or carried on past its end with filler. */
async function reshaped(body: Reply["body"], length: number): Promise<Buffer> {
  const parts: Buffer[] = [];
  let have = 0;
  for await (const chunk of chunksOf(body)) {
    if (have >= length) break;
    parts.push(chunk);
    have += chunk.length;
  }
  const whole = Buffer.concat(parts);
  return whole.length >= length ? whole.subarray(0, length) : Buffer.concat([whole, Buffer.alloc(length - whole.length, "#")]);
}

async function* chunksOf(body: Reply["body"]): AsyncGenerator<Buffer> {
  if (body === undefined) return;
  if (typeof body === "string") {
    yield Buffer.from(body);
    return;
  }
  if (Buffer.isBuffer(body)) {
    yield body;
    return;
  }
  const stream: Readable = body();
  try {
    for await (const chunk of stream) yield Buffer.isBuffer(chunk) ? chunk : Buffer.from(chunk);
  } finally {
    stream.destroy();
  }
}

/** The HTTPS server on loopback, with a TCP layer in front so the port can stop answering on command. */
export class FakeHttpsServer implements Transport {
  private readonly tcp: NetServer;
  private readonly https: HttpsServer;
  private controlServer: HttpServer | null = null;
  private readonly sockets = new Set<Socket>();
  private readonly held = new Set<Socket>();
  private mode: UnreachableMode | null = null;
  private restoreTimer: NodeJS.Timeout | null = null;
  private listening = false;
  private readonly routes: Routes;
  readonly control: Control;
  port = 0;
  controlPort: number | null = null;

  constructor(
    private readonly state: ServerState,
    tls: TlsMaterial,
  ) {
    this.routes = new Routes(state);
    this.control = new Control(state, this);
    this.https = createHttpsServer({ key: tls.keyPem, cert: tls.certPem }, (req, res) => {
      void this.onRequest(req, res);
    });
    // Slow test transfers must not be cut by the server's own request time-out.
    this.https.requestTimeout = 0;
    this.https.timeout = 0;
    this.https.on("secureConnection", () => {
      this.state.tlsConnections += 1;
    });
    this.tcp = createNetServer((socket) => this.onConnection(socket));
  }

  private onConnection(socket: Socket): void {
    socket.on("error", () => undefined);
    if (this.mode === "blackhole") {
      this.held.add(socket);
      socket.pause();
      socket.on("close", () => this.held.delete(socket));
      return;
    }
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    this.https.emit("connection", socket);
  }

  async listen(port = 0): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      this.tcp.once("error", reject);
      this.tcp.listen(port, HOST, () => {
        this.tcp.off("error", reject);
        resolve();
      });
    });
    this.listening = true;
    this.port = (this.tcp.address() as { port: number }).port;
  }

  /** Serves the control API alone, over plain HTTP on loopback, so it stays reachable while the main port is not. */
  async listenControl(port = 0): Promise<number> {
    const server = createHttpServer((req, res) => {
      void this.onControlOnly(req, res);
    });
    await new Promise<void>((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, HOST, () => resolve());
    });
    this.controlServer = server;
    this.controlPort = (server.address() as { port: number }).port;
    return this.controlPort;
  }

  // ---- Transport ------------------------------------------------------------------------------

  unreachableMode(): UnreachableMode | null {
    return this.mode;
  }

  setUnreachable(mode: UnreachableMode, ms?: number): void {
    if (this.restoreTimer) clearTimeout(this.restoreTimer);
    this.restoreTimer = null;
    this.mode = mode;
    for (const socket of this.sockets) socket.destroy();
    if (mode === "refuse" && this.listening) {
      this.tcp.close();
      this.listening = false;
    }
    if (ms !== undefined) {
      this.restoreTimer = setTimeout(() => void this.setReachable(), ms);
      this.restoreTimer.unref();
    }
  }

  async setReachable(): Promise<void> {
    if (this.restoreTimer) clearTimeout(this.restoreTimer);
    this.restoreTimer = null;
    if (this.mode === null) return;
    this.mode = null;
    for (const socket of this.held) socket.destroy();
    this.held.clear();
    if (!this.listening) await this.listen(this.port);
  }

  async close(): Promise<void> {
    if (this.restoreTimer) clearTimeout(this.restoreTimer);
    this.state.faults.clear();
    for (const socket of [...this.sockets, ...this.held]) socket.destroy();
    const closing: Promise<void>[] = [];
    if (this.listening) closing.push(new Promise((resolve) => this.tcp.close(() => resolve())));
    this.listening = false;
    if (this.controlServer) {
      const server = this.controlServer;
      server.closeAllConnections?.();
      closing.push(new Promise((resolve) => server.close(() => resolve())));
    }
    await Promise.all(closing);
  }

  // ---- requests -------------------------------------------------------------------------------

  private async onControlOnly(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", `http://${HOST}`);
    const reader = new BodyReader(req);
    const request: Request = {
      method: (req.method ?? "GET").toUpperCase(),
      path: url.pathname,
      query: url.searchParams,
      headers: req.headers,
      body: reader.read,
      note: {},
    };
    const reply = url.pathname.startsWith(CONTROL_PREFIX)
      ? await handleControl(this.control, request)
      : json(404, { error: "This port serves the control API only" });
    await this.write(res, reply, null, null);
  }

  private async onRequest(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? "/", `https://${HOST}`);
    const method = (req.method ?? "GET").toUpperCase();
    const path = url.pathname;
    const reader = new BodyReader(req);
    const request: Request = { method, path, query: url.searchParams, headers: req.headers, body: reader.read, note: {} };
    if (path === CONTROL_PREFIX || path.startsWith(`${CONTROL_PREFIX}/`)) {
      await this.write(res, await handleControl(this.control, request), null, null);
      return;
    }

    const entry = this.state.log.start({
      method,
      path,
      query: queryObject(url.searchParams),
      headers: { ...req.headers },
      clientPort: req.socket.remotePort ?? null,
    });
    const gone = (cb: () => void) => res.once("close", cb);
    res.once("close", () => {
      entry.durationMs = Date.now() - entry.startedAt;
      entry.requestBytes = reader.bytes;
      if (entry.outcome === "pending") entry.outcome = res.writableFinished ? "answered" : "aborted";
    });
    const drop = () => {
      entry.outcome = "dropped";
      req.socket.destroy();
    };
    reader.onDrop = drop;

    try {
      if (path === "/graphql") await this.noteGraphql(request, entry);
      const fault = this.state.faults.take({
        method,
        path,
        query: url.searchParams,
        operation: entry.operation,
        variables: entry.variables,
      });
      entry.fault = fault?.id ?? null;
      const rule = fault?.rule;
      if (rule?.latencyMs) await sleep(rule.latencyMs);
      if (res.destroyed) return;
      if (rule?.drop?.at === "request") return drop();
      if (rule?.stall?.at === "request") await this.state.faults.hold(rule.stall.ms, gone);
      if (res.destroyed) return;
      if (rule?.trickle?.direction === "request") reader.bytesPerSecond = rule.trickle.bytesPerSecond;
      if (rule?.drop?.at === "requestBody") reader.dropAfter = rule.drop.afterBytes ?? 0;

      let reply: Reply;
      if (rule?.status !== undefined) {
        if (!rule.early) await reader.read();
        reply = {
          status: rule.status,
          headers: { "content-type": typeof rule.body === "string" ? "text/plain" : "application/json", ...(rule.headers ?? {}) },
          body: typeof rule.body === "string" ? rule.body : JSON.stringify(rule.body ?? { error: "injected.fault" }),
        };
      } else if (rule?.repeatPage) {
        reply = json(200, repeatedPage(entry.operation, entry.variables));
      } else if (rule?.graphqlError) {
        await reader.read();
        const g = rule.graphqlError;
        const error: Record<string, unknown> = { message: g.message ?? `domain.errors.detected: ${g.code ?? "injected.fault"}` };
        const extensions = g.extensions ?? (g.code ? { code: g.code, errorType: "DomainError" } : undefined);
        if (extensions) error["extensions"] = extensions;
        if (g.path) error["path"] = g.path;
        reply = json(200, { errors: [error], data: null });
      } else {
        reply = await this.routes.handle(request);
      }
      reply.headers = { ...corsHeaders(request), ...(reply.headers ?? {}) };
      entry.operation = request.note.operation ?? entry.operation;
      entry.variables = request.note.variables ?? entry.variables;
      entry.user = request.note.user ?? null;
      if (rule?.stall?.at === "response") await this.state.faults.hold(rule.stall.ms, gone);
      if (res.destroyed) return;
      await this.write(res, reply, fault, entry);
    } catch (e) {
      if (e instanceof DroppedError || res.destroyed) return;
      await this.write(res, json(500, { error: "internal.server.error", message: (e as Error).message }), null, entry);
    }
  }

  /** Reads a GraphQL request's operation before the faults are matched, so they can select it. */
  private async noteGraphql(request: Request, entry: LoggedRequest): Promise<void> {
    let query: unknown;
    let operationName: unknown;
    if (request.method === "POST") {
      try {
        const body = JSON.parse((await request.body()).toString("utf8")) as Record<string, unknown>;
        ({ query, operationName } = body);
        entry.variables = body["variables"] ?? null;
      } catch (e) {
        if (e instanceof DroppedError) throw e;
        return;
      }
    } else {
      query = request.query.get("query");
      operationName = request.query.get("operationName") ?? undefined;
    }
    if (typeof query === "string") {
      entry.operation = parseOperation(query, typeof operationName === "string" ? operationName : null).operationName;
    }
  }

  private async write(res: ServerResponse, reply: Reply, fault: ActiveFault | null, entry: LoggedRequest | null): Promise<void> {
    const rule = fault?.rule;
    const headers: Record<string, string | string[]> = { ...(reply.headers ?? {}) };
    let body = reply.body;
    if (rule?.reshape) body = await reshaped(body, rule.reshape.length);
    const length =
      body === undefined ? 0 : typeof body === "string" ? Buffer.byteLength(body) : Buffer.isBuffer(body) ? body.length : reply.length;
    const holdEnd = rule?.stall?.at === "end";
    delete headers["content-length"];
    if (length !== undefined && !holdEnd && rule?.reshape?.contentLength !== false) headers["content-length"] = String(length);
    if (entry) entry.status = reply.status;
    const gone = (cb: () => void) => res.once("close", cb);
    res.writeHead(reply.status, headers);
    if (rule?.stall?.at === "body") {
      res.flushHeaders();
      await this.state.faults.hold(rule.stall.ms, gone);
      if (res.destroyed) return;
    }
    const dropAfter = rule?.drop?.at === "response" ? (rule.drop.afterBytes ?? Math.floor((length ?? 0) / 2)) : null;
    const trickle = rule?.trickle && rule.trickle.direction !== "request" ? rule.trickle : null;
    const sliceSize = trickle ? Math.max(1, trickle.chunkSize ?? 1024) : Infinity;
    let sent = 0;
    const send = (slice: Buffer) =>
      new Promise<void>((resolve) => {
        if (res.destroyed) return resolve();
        res.write(slice, () => resolve());
      });
    for await (const chunk of chunksOf(body)) {
      for (let offset = 0; offset < chunk.length; offset += Math.min(sliceSize, chunk.length)) {
        let slice = chunk.subarray(offset, Math.min(chunk.length, offset + sliceSize));
        if (dropAfter !== null && sent + slice.length >= dropAfter) {
          slice = slice.subarray(0, dropAfter - sent);
          if (slice.length > 0) await send(slice);
          sent += slice.length;
          if (entry) {
            entry.responseBytes = sent;
            entry.outcome = "dropped";
          }
          res.socket?.destroy();
          return;
        }
        await send(slice);
        sent += slice.length;
        if (entry) entry.responseBytes = sent;
        if (res.destroyed) return;
        if (trickle) await sleep((slice.length / trickle.bytesPerSecond) * 1000);
      }
    }
    if (dropAfter !== null) {
      if (entry) entry.outcome = "dropped";
      res.socket?.destroy();
      return;
    }
    if (holdEnd || rule?.early) {
      await this.state.faults.hold(rule!.stall?.ms, gone);
      if (res.destroyed) return;
    }
    res.end();
  }
}
