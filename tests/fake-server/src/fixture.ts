import { readFileSync } from "node:fs";

/** A time in a fixture: milliseconds since the epoch or an ISO 8601 text. */
export type FixtureTime = number | string;

export const FILE_STATES = ["ACCESSIBLE", "DELETED", "INTENDED_FOR_SHARING", "SHARED", "UPLOADED"] as const;
export type FileState = (typeof FILE_STATES)[number];

export interface FixtureUser {
  username: string;
  password?: string;
  uuid?: string;
  pipId?: string;
  email?: string;
  language?: string;
  samlUser?: boolean;
  enabled?: boolean;
  pipEnabled?: boolean;
  /** Left out of the user record when absent. */
  userGroup?: string[];
  roleNames?: string[];
  /** Bytes the user may upload in all; no limit when absent or null. */
  storageQuota?: number | null;
  /** Merged into the record of GET /api/2/user as it stands; a value null removes the field. */
  recordOverrides?: Record<string, unknown>;
}

export interface FixtureItem {
  type: "folder" | "file";
  name: string;
  id?: string;
  /** A public link on this item; the items below it count as public too. */
  public?: boolean;
  createdAt?: FixtureTime;
  lastModified?: FixtureTime;
  /** Folders only. */
  children?: FixtureItem[];
  /** Files: UTF-8 text, Base64 bytes, or a generated text of this many bytes. */
  content?: string;
  contentBase64?: string;
  size?: number;
  fileState?: FileState;
  /** Number of versions the file has had; the older ones are superseded. */
  versions?: number;
  fileVersionSetId?: string;
  /** Uploaded by this user (counts against the quota). */
  uploadedBy?: string;
}

export interface FixtureDataroom {
  id?: string;
  name: string;
  encrypted?: boolean;
  public?: boolean;
  createdAt?: FixtureTime;
  /** Role names of each user on the data room; a user with an empty list sees it without roles. */
  roles: Record<string, string[]>;
  children?: FixtureItem[];
}

export interface FixtureOAuth {
  clientId?: string;
  /** Accepted client secret; when absent or null any secret is accepted for the client id. */
  clientSecret?: string | null;
  /** Lifetime of access tokens; null answers no `expires_in` and the tokens never expire by time. */
  accessTokenTtlSeconds?: number | null;
  codeTtlSeconds?: number;
  /** Approve every authorization request at once for this user (no login form). */
  autoApprove?: string | null;
}

export interface Fixture {
  users?: FixtureUser[];
  datarooms?: FixtureDataroom[];
  oauth?: FixtureOAuth;
  /** The `config` member of GET /api/2/config/profile, sent as it stands. */
  config?: Record<string, unknown>;
  /** Values of the system-configuration queries, merged over the defaults. */
  systemConfiguration?: Record<string, string | string[] | null>;
  /** The `apiLevels` of GET /api. */
  apiLevels?: unknown;
  /** Part size of multipart upload sessions, in bytes. */
  partSize?: number;
  /** PNG served at /webui/static/logo.png; null answers 404; absent serves a small built-in logo. */
  logoBase64?: string | null;
  /** Default creation and modification time of fixture items. */
  time?: FixtureTime;
}

export function loadFixture(source: Fixture | string | undefined): Fixture {
  if (source === undefined) return {};
  if (typeof source === "string") return JSON.parse(readFileSync(source, "utf8")) as Fixture;
  return structuredClone(source);
}

export function parseTime(value: FixtureTime | undefined, fallback: number): number {
  if (value === undefined) return fallback;
  if (typeof value === "number") return value;
  const ms = Date.parse(value);
  if (Number.isNaN(ms)) throw new Error(`Invalid time in fixture: ${value}`);
  return ms;
}
