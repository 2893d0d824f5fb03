import type { IncomingHttpHeaders } from "node:http";
import type { Readable } from "node:stream";

/** What a route answers; the dispatcher writes it, shaped by any fault that applies. */
export interface Reply {
  status: number;
  headers?: Record<string, string | string[]>;
  body?: Buffer | string | (() => Readable);
  /** Length of a streamed body, when known. */
  length?: number;
}

/** One received request as the routes see it; the body is read through `body()` so faults can hold it back. */
export interface Request {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: IncomingHttpHeaders;
  body(): Promise<Buffer>;
  /** Fields of the request-log entry a route may fill in. */
  note: { operation?: string | null; variables?: unknown; user?: string };
}

export function json(status: number, value: unknown, headers: Record<string, string> = {}): Reply {
  return {
    status,
    headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify(value),
  };
}

export function html(status: number, text: string): Reply {
  return { status, headers: { "content-type": "text/html; charset=utf-8" }, body: text };
}

export function redirect(location: string): Reply {
  return { status: 302, headers: { location, "cache-control": "no-store" }, body: "" };
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function headerValue(headers: IncomingHttpHeaders, name: string): string | undefined {
  const v = headers[name.toLowerCase()];
  return Array.isArray(v) ? v[0] : v;
}
