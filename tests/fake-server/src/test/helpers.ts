import { createHash } from "node:crypto";
import { request as httpsRequest } from "node:https";
import type { IncomingHttpHeaders } from "node:http";
import { FakeServer, Fixture, startFakeServer, StartOptions } from "../index.js";

export interface Answer {
  status: number;
  headers: IncomingHttpHeaders;
  body: Buffer;
  text: string;
  json: any;
}

export interface Call {
  headers?: Record<string, string>;
  body?: Buffer | string;
  token?: string;
  /** Aborts the request after this many ms (the promise rejects). */
  timeoutMs?: number;
}

/** A test's view of one running server: plain HTTPS calls trusting its CA, one connection per call. */
export class Client {
  constructor(readonly server: FakeServer) {}

  get control() {
    return this.server.control;
  }

  request(method: string, path: string, call: Call = {}): Promise<Answer> {
    const url = new URL(path, this.server.url);
    return new Promise((resolve, reject) => {
      const headers: Record<string, string | number> = { ...(call.headers ?? {}) };
      if (call.token) headers["authorization"] = `Bearer ${call.token}`;
      const body = typeof call.body === "string" ? Buffer.from(call.body) : call.body;
      if (body) headers["content-length"] = body.length;
      const req = httpsRequest(
        { host: "127.0.0.1", port: url.port, method, path: url.pathname + url.search, headers, ca: this.server.caPem, agent: false },
        (res) => {
          const chunks: Buffer[] = [];
          res.on("data", (c: Buffer) => chunks.push(c));
          res.on("end", () => {
            const buf = Buffer.concat(chunks);
            const text = buf.toString("utf8");
            let parsed: unknown = undefined;
            try {
              parsed = JSON.parse(text);
            } catch {
              parsed = undefined;
            }
            resolve({ status: res.statusCode ?? 0, headers: res.headers, body: buf, text, json: parsed });
          });
          res.on("error", reject);
          res.on("aborted", () => reject(new Error("response aborted")));
        },
      );
      if (call.timeoutMs !== undefined) {
        req.setTimeout(call.timeoutMs, () => req.destroy(new Error("timed out")));
      }
      req.on("error", reject);
      req.end(body);
    });
  }

  get(path: string, call: Call = {}): Promise<Answer> {
    return this.request("GET", path, call);
  }

  async gql(token: string, query: string, variables: Record<string, unknown> = {}, operationName?: string): Promise<any> {
    const name = operationName ?? /^\s*(?:query|mutation)\s+(\w+)/.exec(query)?.[1];
    const answer = await this.request("POST", "/graphql", {
      token,
      headers: { "content-type": "application/json", accept: "application/json" },
      body: JSON.stringify({ operationName: name, query, variables }),
    });
    if (answer.status !== 200) throw new Error(`GraphQL answered HTTP ${answer.status}: ${answer.text}`);
    return answer.json;
  }

  token(username = "alice"): string {
    return this.control.createToken(username).access_token;
  }
}

export async function startClient(fixture: Fixture = baseFixture(), options: StartOptions = {}): Promise<Client> {
  return new Client(await startFakeServer({ ...options, fixture }));
}

/** alice edits Projects, reads Board, owns the encrypted Vault; bob only has Projects. */
export function baseFixture(): Fixture {
  return {
    users: [
      { username: "alice", password: "alice-pw" },
      { username: "bob", password: "bob-pw", storageQuota: 10 },
      { username: "nodrive", password: "x", roleNames: ["ROLE_USER"] },
    ],
    datarooms: [
      {
        name: "Projects",
        roles: { alice: ["EDITOR"], bob: ["OWNER"] },
        children: [
          {
            type: "folder",
            name: "Docs",
            children: [
              { type: "file", name: "readme.txt", content: "hello world" },
              { type: "folder", name: "Deep", children: [] },
            ],
          },
          { type: "folder", name: "Public", public: true, children: [{ type: "file", name: "flyer.pdf", size: 3000 }] },
          { type: "file", name: "big.bin", size: 200_000 },
          { type: "file", name: "versioned.txt", content: "v3", versions: 3 },
          { type: "file", name: "shared.txt", content: "s", fileState: "SHARED" },
        ],
      },
      { name: "Board", roles: { alice: ["VIEWER"] }, children: [{ type: "file", name: "minutes.txt", content: "m" }] },
      { name: "Vault", encrypted: true, roles: { alice: ["OWNER"] } },
    ],
  };
}

export const DOCS = {
  getDatarooms: `query getDatarooms($page: DataroomPage) {
    listDataroomsOnWhichIHaveAccess(page: $page) {
      id name encrypted createdAt totalFileSize
      accessRolesAssignedToMeV2 { accessRoleName forDataroom }
      publicLink { isPubliclyShared }
    }
  }`,
  getContent: `query getContent($parentId: UUID!, $page: DataroomContentPage, $type: DataroomContentType, $fileStates: [FileState]) {
    listContentFromDataroomOnWhichIHaveAccessV2(parentId: $parentId, page: $page, type: $type, fileStates: $fileStates) {
      items { ... on DataroomContentItem { ...DataroomContentItemDrive } }
      hasBefore hasAfter page pageSize
    }
  }
  fragment DataroomContentItemDrive on DataroomContentItem {
    id parentId name size contentSize totalFileSize lastModified accessibleSince type
    fileVersionInformation { fileVersionSetId fileVersion }
    userFileEncryptedKey { fileEncryptedKey fileEncryptionMetaData { initializationVectors { chunkOffset iV } } }
    fileInformation { isChunked chunkSize }
    publicLink { isPubliclyShared }
  }`,
  dataroomContentItem: `query dataroomContentItem($id: UUID!, $type: DataroomContentType) {
    dataroomContentItemV2(id: $id, type: $type) {
      ... on DataroomContentItem { id parentId name type fileState fileVersionInformation { fileVersionSetId fileVersion } }
    }
  }`,
  CreateFolder: `mutation CreateFolder($name: String!, $parentId: String!) {
    createFolder(name: $name, parentId: $parentId) { id name parentId publicLink { isPubliclyShared } }
  }`,
  MoveContents: `mutation MoveContents($contentIds: [String]!, $newParentId: String!) {
    moveContents(contentIds: $contentIds, newParentId: $newParentId)
  }`,
  rename: `mutation renameContentOnWhichIHaveAccessV2($contentId: UUID!, $newContentName: String!, $contentType: DataroomContentType!) {
    renameContentOnWhichIHaveAccessV2(contentId: $contentId, newContentName: $newContentName, contentType: $contentType) { id name type }
  }`,
  DeleteContents: `mutation DeleteContents($contentIds: [String!]!) { deleteContents(contentIds: $contentIds) { success } }`,
  registerFile: `mutation registerFile($fileInput: RegisterFileInput!) {
    registerFile(input: $fileInput) { fileId encrypted encryptionAlgorithm chunked chunkSize fileVersionInformation { fileVersionSetId fileVersion } }
  }`,
  registerFileV2: `mutation registerFileV2($fileInput: RegisterFileInput!) {
    registerFileV2(input: $fileInput) { fileId uploadPermit partSize uploadPartUrl completeUploadUrl fileVersionInformation { fileVersionSetId fileVersion } }
  }`,
  allowedMimeTypeList: `query allowedMimeTypeList {
    allowedMimeTypeList: systemConfigurationAsStringArray(key: "tavex.reviewing.mimeTypes.allowed") { value }
  }`,
  isVirusScanningEnabled: `query isVirusScanningEnabled {
    clamavEnabled: systemConfiguration(key: "tavex.reviewing.provider.clamav.activated") { value }
    gdataVaasEnabled: systemConfiguration(key: "tavex.reviewing.provider.vaas.activated") { value }
  }`,
};

export function contentPage(parentId: string, page = 0, size = 100, extra: Record<string, unknown> = {}) {
  return {
    parentId,
    page: { page, size, sort: { direction: "ASC", sortBy: "NAME" } },
    fileStates: ["ACCESSIBLE", "SHARED"],
    ...extra,
  };
}

/** Names listed under a container, as the program's listing sees them. */
export async function listNames(c: Client, token: string, parentId: string): Promise<string[]> {
  const r = await c.gql(token, DOCS.getContent, contentPage(parentId));
  return r.data.listContentFromDataroomOnWhichIHaveAccessV2.items.map((i: { name: string }) => i.name);
}

export function idOf(c: Client, path: string): string {
  const found = c.control.find(path);
  if (!found) throw new Error(`No item at ${path}`);
  return found.id;
}

/** The code of the first GraphQL error of an answer, from its message "domain.errors.detected: <code>". */
export function errorCode(answer: any): string | undefined {
  const message: string | undefined = answer?.errors?.[0]?.message;
  return message?.replace(/^domain\.errors\.detected:\s*/, "");
}

export function contentDigest(bytes: Buffer): string {
  return `sha-256=:${createHash("sha256").update(bytes).digest("base64")}:`;
}

export function multipartBody(content: Buffer, boundary = "----fakeServerTestBoundary"): { body: Buffer; type: string } {
  return {
    body: Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"\r\nContent-Type: application/octet-stream\r\n\r\n`),
      content,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]),
    type: `multipart/form-data; boundary=${boundary}`,
  };
}
