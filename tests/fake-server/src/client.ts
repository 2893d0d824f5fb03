import { readFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import type { Control } from "./control.js";
import { CONTROL_PREFIX } from "./control.js";

type Async<T> = {
  [K in keyof T]: T[K] extends (...args: infer A) => infer R ? (...args: A) => Promise<Awaited<R>> : never;
};

/** The control API of a server running elsewhere (another process), with the methods of `Control` as promises. */
export type ControlClient = Async<Pick<Control, Exclude<keyof Control, "content">>> & {
  content(ref: string): Promise<Buffer | null>;
};

/**
 * A client of the HTTP control API: `url` is the server's https URL (then `caFile` or `ca` is needed)
 * or the plain http URL of its control port.
 */
export function createControlClient(options: { url: string; caFile?: string; ca?: string }): ControlClient {
  const base = new URL(options.url);
  const ca = options.ca ?? (options.caFile ? readFileSync(options.caFile, "utf8") : undefined);

  function call(method: string, path: string, body?: unknown): Promise<{ status: number; data: Buffer }> {
    return new Promise((resolve, reject) => {
      const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
      const send = base.protocol === "https:" ? httpsRequest : httpRequest;
      const req = send(
        {
          host: base.hostname,
          port: base.port,
          method,
          path: `${CONTROL_PREFIX}${path}`,
          headers: payload ? { "content-type": "application/json", "content-length": payload.length } : {},
          ...(base.protocol === "https:" ? { ca } : {}),
        },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () => resolve({ status: res.statusCode ?? 0, data: Buffer.concat(chunks) }));
          res.on("error", reject);
        },
      );
      req.on("error", reject);
      req.end(payload);
    });
  }

  async function jsonCall(method: string, path: string, body?: unknown): Promise<any> {
    const { status, data } = await call(method, path, body);
    const value = data.length > 0 ? JSON.parse(data.toString("utf8")) : null;
    if (status >= 400) throw new Error(`Control ${method} ${path} failed with ${status}: ${value?.error ?? ""}`);
    return value;
  }

  const qs = (params: Record<string, unknown>) => {
    const s = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined) s.set(k, String(v));
    const text = s.toString();
    return text ? `?${text}` : "";
  };

  const remote = (op: string) => (args: unknown) => jsonCall("POST", `/remote/${op}`, args);

  return {
    reset: async (fixture) => void (await jsonCall("POST", "/reset", fixture)),
    model: () => jsonCall("GET", "/model"),
    find: (ref) => jsonCall("GET", `/find${qs({ ref })}`),
    item: (ref) => jsonCall("GET", `/item${qs({ ref })}`),
    async content(ref) {
      const { status, data } = await call("GET", `/content${qs({ ref })}`);
      return status === 200 ? data : null;
    },
    contentSha256: async (ref) => (await jsonCall("GET", `/content/sha256${qs({ ref })}`)).sha256,
    requests: async (filter = {}) => (await jsonCall("GET", `/requests${qs({ ...filter })}`)).requests,
    lastRequestSeq: async () => (await jsonCall("GET", "/requests?since=999999999999")).lastSeq,
    clearRequests: async () => void (await jsonCall("DELETE", "/requests")),
    connections: () => jsonCall("GET", "/connections"),
    fault: (rule) => jsonCall("POST", "/faults", rule),
    faults: () => jsonCall("GET", "/faults"),
    removeFault: async (id) => (await jsonCall("DELETE", `/faults/${encodeURIComponent(id)}`)).removed,
    restore: async () => void (await jsonCall("POST", "/restore")),
    unreachable: async (opts = {}) => void (await jsonCall("POST", "/unreachable", opts)),
    createToken: (username) => jsonCall("POST", "/tokens", { username }),
    expireTokens: (select = {}) => jsonCall("POST", "/tokens/expire", select),
    revokeTokens: (select = {}) => jsonCall("POST", "/tokens/revoke", select),
    tokens: () => jsonCall("GET", "/tokens"),
    authorize: async (mode) => void (await jsonCall("PUT", "/authorize", mode)),
    settings: async (patch) => void (await jsonCall("PATCH", "/settings", patch)),
    createFolder: remote("createFolder"),
    createFile: remote("createFile"),
    createTree: remote("createTree"),
    rename: remote("rename"),
    move: remote("move"),
    delete: remote("delete"),
    newVersion: remote("newVersion"),
    setPublic: remote("setPublic"),
    setFileState: remote("setFileState"),
    listSizeAs: remote("listSizeAs"),
    forget: async (args) => void (await remote("forget")(args)),
    createDataroom: remote("createDataroom"),
    renameDataroom: remote("renameDataroom"),
    deleteDataroom: async (args) => void (await remote("deleteDataroom")(args)),
    setRoles: remote("setRoles"),
  };
}
