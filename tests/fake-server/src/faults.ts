import { ControlError } from "./errors.js";

/**
 * One injected fault. `route` ("PUT /api/storage/v1/uploads/*\/parts/*", "*" one segment, "**" the rest;
 * the method may be left out or be "*") and `operation` (a GraphQL operation name) select the requests;
 * the first rule with uses left that selects a request acts on it.
 */
export interface FaultRule {
  route?: string;
  operation?: string;
  query?: Record<string, string>;
  /** GraphQL variables that must match (top-level, compared as JSON). */
  variables?: Record<string, unknown>;
  /** Acts on this many requests, then retires; unlimited when absent. */
  times?: number;
  /** Acts only this long after it was added, then retires (a burst of a few seconds). */
  forMs?: number;
  /** Lets this many selected requests through untouched first. */
  skip?: number;
  /** Waits this long before anything else happens. */
  latencyMs?: number;
  /** Answers this status instead of the route, with `body` (JSON unless a string) and `headers`. */
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
  /**
   * With `status`: answered at once, before the request body is read; the body is never read and the
   * answer's end is held back until the client goes away (a server that answers early and stops reading).
   */
  early?: boolean;
  /** Answers 200 with one GraphQL error; `code` gives the message "domain.errors.detected: <code>". */
  graphqlError?: { code?: string; message?: string; extensions?: Record<string, unknown>; path?: string[] };
  /**
   * Holds the exchange: "request" before the request body is read, "response" after the route ran but
   * before anything is sent, "body" after status and headers, "end" after the whole body but before
   * its end. Until `ms` has passed, the faults are restored, or the client goes away.
   */
  stall?: { at: "request" | "response" | "body" | "end"; ms?: number };
  /** Drops the connection: on arrival, after `afterBytes` of the request body, or after `afterBytes` of the answer's body. */
  drop?: { at: "request" | "requestBody" | "response"; afterBytes?: number };
  /**
   * Answers the route's status and headers with a body of exactly `length` bytes: the route's body cut
   * short, or carried on past its end with bytes it does not have. `contentLength: false` announces no
   * length (a chunked answer); otherwise the new length is announced.
   */
  reshape?: { length: number; contentLength?: boolean };
  /** Sends the answer (or reads the request body) at this rate. */
  trickle?: { bytesPerSecond: number; chunkSize?: number; direction?: "response" | "request" };
  /**
   * Answers a paged listing (`getDatarooms`, `getContent`) with the same full page whatever page is
   * asked, the content listing saying another page follows: a server that never ends a listing.
   */
  repeatPage?: true;
}

export interface ActiveFault {
  id: string;
  rule: FaultRule;
  hits: number;
  skipped: number;
  addedAt: number;
}

export interface FaultTarget {
  method: string;
  path: string;
  query: URLSearchParams;
  operation: string | null;
  variables?: unknown;
}

function compileRoute(route: string): { method: string | null; segments: string[] } {
  const trimmed = route.trim();
  const space = trimmed.indexOf(" ");
  const method = space > 0 ? trimmed.slice(0, space).toUpperCase() : null;
  const path = space > 0 ? trimmed.slice(space + 1).trim() : trimmed;
  return { method: method === "*" ? null : method, segments: path.split("/").filter((s) => s.length > 0) };
}

function pathMatches(pattern: string[], path: string): boolean {
  const parts = path.split("/").filter((s) => s.length > 0);
  for (let i = 0; i < pattern.length; i++) {
    const p = pattern[i]!;
    if (p === "**") return true;
    if (i >= parts.length) return false;
    if (p !== "*" && p !== parts[i]) return false;
  }
  return pattern.length === parts.length;
}

export function validateRule(rule: FaultRule): void {
  if (typeof rule !== "object" || rule === null) throw new ControlError(400, "A fault rule must be an object");
  const effects = ["status", "graphqlError", "stall", "drop", "trickle", "reshape", "repeatPage"].filter(
    (k) => (rule as Record<string, unknown>)[k] !== undefined,
  );
  if (effects.length > 1) throw new ControlError(400, `A fault rule takes one of status, graphqlError, stall, drop, trickle, reshape, repeatPage; got ${effects.join(", ")}`);
  if (effects.length === 0 && rule.latencyMs === undefined) throw new ControlError(400, "A fault rule needs an effect");
  if (rule.route === undefined && rule.operation === undefined) throw new ControlError(400, "A fault rule needs route or operation");
  if (rule.status !== undefined && (!Number.isInteger(rule.status) || rule.status < 100 || rule.status > 599)) {
    throw new ControlError(400, "status must be an HTTP status");
  }
  if (rule.early !== undefined && (rule.early !== true || rule.status === undefined)) {
    throw new ControlError(400, "early is true or absent, and goes with status");
  }
  if (rule.stall && !["request", "response", "body", "end"].includes(rule.stall.at)) {
    throw new ControlError(400, "stall.at must be request, response, body or end");
  }
  if (rule.drop && !["request", "requestBody", "response"].includes(rule.drop.at)) {
    throw new ControlError(400, "drop.at must be request, requestBody or response");
  }
  if (rule.reshape && !(Number.isInteger(rule.reshape.length) && rule.reshape.length >= 0)) {
    throw new ControlError(400, "reshape.length must be a whole number of bytes");
  }
  if (rule.trickle && !(rule.trickle.bytesPerSecond > 0)) throw new ControlError(400, "trickle.bytesPerSecond must be above 0");
  if (rule.repeatPage !== undefined && (rule.repeatPage !== true || !["getDatarooms", "getContent"].includes(rule.operation ?? ""))) {
    throw new ControlError(400, "repeatPage is true or absent, and goes with the operation getDatarooms or getContent");
  }
  if (rule.forMs !== undefined && !(rule.forMs > 0)) throw new ControlError(400, "forMs must be above 0");
}

export class FaultBook {
  private rules: ActiveFault[] = [];
  private compiled = new Map<string, { method: string | null; segments: string[] }>();
  private next = 1;
  private waiters = new Set<() => void>();

  add(rule: FaultRule): ActiveFault {
    validateRule(rule);
    const fault: ActiveFault = { id: `f${this.next++}`, rule: structuredClone(rule), hits: 0, skipped: 0, addedAt: Date.now() };
    if (rule.route !== undefined) this.compiled.set(fault.id, compileRoute(rule.route));
    this.rules.push(fault);
    return fault;
  }

  remove(id: string): boolean {
    const before = this.rules.length;
    this.rules = this.rules.filter((r) => r.id !== id);
    this.compiled.delete(id);
    return this.rules.length < before;
  }

  list(): ActiveFault[] {
    return this.rules.map((r) => structuredClone(r));
  }

  /** Removes every rule and ends every stall in progress. */
  clear(): void {
    this.rules = [];
    this.compiled.clear();
    for (const release of [...this.waiters]) release();
    this.waiters.clear();
  }

  /** The rule that acts on this request, counting its use; null lets the request through. */
  take(target: FaultTarget): ActiveFault | null {
    for (const fault of this.rules) {
      const { rule } = fault;
      if (rule.times !== undefined && fault.hits >= rule.times) continue;
      if (rule.forMs !== undefined && Date.now() - fault.addedAt >= rule.forMs) continue;
      if (rule.operation !== undefined && rule.operation !== target.operation) continue;
      const route = this.compiled.get(fault.id);
      if (route) {
        if (route.method !== null && route.method !== target.method) continue;
        if (!pathMatches(route.segments, target.path)) continue;
      }
      if (rule.query && Object.entries(rule.query).some(([k, v]) => target.query.get(k) !== v)) continue;
      if (rule.variables) {
        const given = (target.variables ?? {}) as Record<string, unknown>;
        if (Object.entries(rule.variables).some(([k, v]) => JSON.stringify(given[k]) !== JSON.stringify(v))) continue;
      }
      if (fault.skipped < (rule.skip ?? 0)) {
        fault.skipped++;
        return null;
      }
      fault.hits++;
      return fault;
    }
    return null;
  }

  /** Waits `ms` (forever when absent) or until the faults are cleared or `gone` fires. */
  hold(ms: number | undefined, gone: (cb: () => void) => void): Promise<void> {
    return new Promise((resolve) => {
      let timer: NodeJS.Timeout | undefined;
      const release = () => {
        if (timer) clearTimeout(timer);
        this.waiters.delete(release);
        resolve();
      };
      this.waiters.add(release);
      if (ms !== undefined) timer = setTimeout(release, ms);
      gone(release);
    });
  }
}

/** The same full page of a paged listing, whatever page is asked (`repeatPage`); its items are made up. */
export function repeatedPage(operation: string | null, variables: unknown): unknown {
  const page = ((variables ?? {}) as { page?: { size?: unknown } }).page;
  const size = typeof page?.size === "number" && page.size > 0 ? Math.min(page.size, 1000) : 100;
  const id = (n: number) => `0e9ea7ed-0000-4000-8000-${n.toString().padStart(12, "0")}`;
  const ids = Array.from({ length: size }, (_, n) => id(n));
  if (operation === "getDatarooms")
    return {
      data: {
        listDataroomsOnWhichIHaveAccess: ids.map((dataroomId, n) => ({
          __typename: "Dataroom",
          id: dataroomId,
          name: `Repeated ${n}`,
          encrypted: false,
          createdAt: 1_700_000_000_000,
          totalFileSize: 0,
          accessRolesAssignedToMeV2: [{ __typename: "AccessRole", accessRoleName: "EDITOR", forDataroom: dataroomId }],
          publicLink: null,
        })),
      },
    };
  const parentId = ((variables ?? {}) as { parentId?: unknown }).parentId ?? null;
  return {
    data: {
      listContentFromDataroomOnWhichIHaveAccessV2: {
        __typename: "DataroomContentItemPage",
        items: ids.map((itemId, n) => ({
          __typename: "DataroomContentItem",
          id: itemId,
          parentId,
          name: `repeated-${n}.txt`,
          size: 1,
          contentSize: 1,
          totalFileSize: 1,
          lastModified: 1_700_000_000_000,
          accessibleSince: 1_700_000_000_000,
          type: "FILE",
          fileVersionInformation: null,
          userFileEncryptedKey: null,
          fileInformation: null,
          publicLink: null,
        })),
        hasBefore: false,
        hasAfter: true,
        page: 0,
        pageSize: size,
      },
    },
  };
}
