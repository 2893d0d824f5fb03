import { FaultBook } from "./faults.js";
import { Fixture, loadFixture } from "./fixture.js";
import { Model } from "./model.js";
import { OAuthServer } from "./oauth.js";
import { logoPng } from "./png.js";

export const DEFAULT_CONFIG: Record<string, unknown> = {
  "tavex.customerId": "fake-customer",
  "tavex.productImprovementProgram.enabled": false,
  "tavex.productImprovementProgram.global.enabled": false,
  "tavex.pip.config.pip.enabled": false,
};

export const DEFAULT_SYSTEM_CONFIGURATION: Record<string, string | string[] | null> = {
  "tavex.reviewing.mimeTypes.allowed": [],
  "tavex.reviewing.provider.clamav.activated": "false",
  "tavex.reviewing.provider.vaas.activated": "false",
};

export const DEFAULT_API_LEVELS = ["1", "2"];

export interface LoggedRequest {
  seq: number;
  /** ISO time of arrival. */
  at: string;
  startedAt: number;
  durationMs: number | null;
  method: string;
  path: string;
  query: Record<string, string | string[]>;
  headers: Record<string, string | string[] | undefined>;
  /** The client's port: requests with the same one came over one kept connection. */
  clientPort: number | null;
  operation: string | null;
  variables: unknown;
  user: string | null;
  status: number | null;
  /** pending while in progress; dropped by a fault; aborted when the client went away first. */
  outcome: "pending" | "answered" | "dropped" | "aborted";
  fault: string | null;
  requestBytes: number;
  responseBytes: number;
}

export interface RequestFilter {
  since?: number;
  method?: string;
  path?: string;
  pathPrefix?: string;
  operation?: string;
}

const LOG_LIMIT = 20000;

export class RequestLog {
  private entries: LoggedRequest[] = [];
  private seq = 0;

  start(fields: Omit<LoggedRequest, "seq" | "at" | "startedAt" | "durationMs" | "status" | "outcome" | "fault" | "requestBytes" | "responseBytes" | "operation" | "variables" | "user">): LoggedRequest {
    const now = Date.now();
    const entry: LoggedRequest = {
      seq: ++this.seq,
      at: new Date(now).toISOString(),
      startedAt: now,
      durationMs: null,
      ...fields,
      operation: null,
      variables: null,
      user: null,
      status: null,
      outcome: "pending",
      fault: null,
      requestBytes: 0,
      responseBytes: 0,
    };
    this.entries.push(entry);
    if (this.entries.length > LOG_LIMIT) this.entries.splice(0, this.entries.length - LOG_LIMIT);
    return entry;
  }

  list(filter: RequestFilter = {}): LoggedRequest[] {
    return this.entries
      .filter(
        (e) =>
          (filter.since === undefined || e.seq > filter.since) &&
          (filter.method === undefined || e.method === filter.method.toUpperCase()) &&
          (filter.path === undefined || e.path === filter.path) &&
          (filter.pathPrefix === undefined || e.path.startsWith(filter.pathPrefix)) &&
          (filter.operation === undefined || e.operation === filter.operation),
      )
      .map((e) => structuredClone(e));
  }

  clear(): void {
    this.entries = [];
  }

  get lastSeq(): number {
    return this.seq;
  }
}

export class ServerState {
  readonly model = new Model();
  readonly oauth: OAuthServer;
  readonly faults = new FaultBook();
  readonly log = new RequestLog();
  config: Record<string, unknown> = { ...DEFAULT_CONFIG };
  systemConfiguration = new Map<string, string | string[] | null>();
  apiLevels: unknown = DEFAULT_API_LEVELS;
  logo: Buffer | null = logoPng();
  /** TLS connections whose handshake completed since the last reset (control calls over the main port included). */
  tlsConnections = 0;
  private fixture: Fixture = {};

  constructor(selfUrl: () => string) {
    this.oauth = new OAuthServer(this.model, selfUrl);
  }

  /** Seeds everything from a fixture (the one given last when none is given); tokens and faults go. */
  reset(source?: Fixture | string): void {
    if (source !== undefined) this.fixture = loadFixture(source);
    const f = this.fixture;
    this.model.seed(f);
    this.oauth.configure(f.oauth);
    this.config = f.config !== undefined ? structuredClone(f.config) : { ...DEFAULT_CONFIG };
    this.systemConfiguration = new Map(Object.entries({ ...DEFAULT_SYSTEM_CONFIGURATION, ...(f.systemConfiguration ?? {}) }));
    this.apiLevels = f.apiLevels !== undefined ? structuredClone(f.apiLevels) : DEFAULT_API_LEVELS;
    this.logo = f.logoBase64 === null ? null : f.logoBase64 !== undefined ? Buffer.from(f.logoBase64, "base64") : logoPng();
    this.faults.clear();
    this.tlsConnections = 0;
  }
}
