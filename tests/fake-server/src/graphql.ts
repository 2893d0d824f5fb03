import {
  buildSchema,
  GraphQLError,
  GraphQLScalarType,
  Kind,
  parse,
  validate,
  execute,
  OperationDefinitionNode,
  DocumentNode,
  ExecutionResult,
} from "graphql";
import { DomainError } from "./errors.js";
import type { FileState } from "./fixture.js";
import type { ContentType, Dataroom, Item, Model, RegisterInput } from "./model.js";

const SDL = /* GraphQL */ `
  scalar UUID
  scalar Long

  enum AccessRoleName { OWNER ADMINISTRATOR EDITOR VIEWER }
  enum DataroomSortField { CREATED_AT ID NAME }
  enum ContentSortField { ACCESSIBLE_SINCE ID LAST_MODIFIED NAME SHARED_AT SHARER SIZE STATUS }
  enum SortDirection { ASC DESC }
  enum DataroomContentType { FILE FOLDER }
  enum FileState { ACCESSIBLE DELETED INTENDED_FOR_SHARING SHARED UPLOADED }
  enum UploadSource { PREVIEW_EDIT UPLOAD }
  enum UploadStrategy { KEEP_BOTH VERSIONING }

  input DataroomSort { direction: SortDirection, sortBy: DataroomSortField }
  input DataroomPage { page: Int, size: Int, sort: DataroomSort }
  input ContentSort { direction: SortDirection, sortBy: ContentSortField }
  input DataroomContentPage { page: Int, size: Int, sort: ContentSort }

  input RegisterFileInput {
    contentSize: Long!
    fileSystemLastModified: Long
    name: String!
    parentId: UUID!
    uploadStrategy: UploadStrategy
    uploadSource: UploadSource
  }

  type PublicLink { isPubliclyShared: Boolean! }
  type AccessRole { accessRoleName: String!, forDataroom: Boolean }

  type Dataroom {
    id: UUID!
    name: String
    encrypted: Boolean!
    createdAt: Long
    totalFileSize: Long
    accessRolesAssignedToMeV2: [AccessRole]
    publicLink: PublicLink
  }

  type FileVersionInformation { fileVersionSetId: UUID, fileVersion: Int }
  type InitializationVector { chunkOffset: Long, iV: String }
  type FileEncryptionMetaData { initializationVectors: [InitializationVector] }
  type UserFileEncryptedKey { fileEncryptedKey: String, fileEncryptionMetaData: FileEncryptionMetaData }
  type FileInformation { isChunked: Boolean, chunkSize: Long }

  interface DataroomContent {
    id: UUID!
    parentId: UUID
    name: String
    size: Long
    contentSize: Long
    totalFileSize: Long
    lastModified: Long
    accessibleSince: Long
    type: DataroomContentType!
    fileState: FileState
    fileVersionInformation: FileVersionInformation
    userFileEncryptedKey: UserFileEncryptedKey
    fileInformation: FileInformation
    publicLink: PublicLink
  }

  type DataroomContentItem implements DataroomContent {
    id: UUID!
    parentId: UUID
    name: String
    size: Long
    contentSize: Long
    totalFileSize: Long
    lastModified: Long
    accessibleSince: Long
    type: DataroomContentType!
    fileState: FileState
    fileVersionInformation: FileVersionInformation
    userFileEncryptedKey: UserFileEncryptedKey
    fileInformation: FileInformation
    publicLink: PublicLink
  }

  type DataroomContentItemPage {
    items: [DataroomContent]
    hasBefore: Boolean!
    hasAfter: Boolean!
    page: Int!
    pageSize: Int!
  }

  type SystemConfigurationValue { key: String!, value: String }
  type SystemConfigurationArrayValue { key: String!, value: [String] }

  type DeleteContentsResult { success: Boolean! }

  type RegisterFileResult {
    fileId: UUID!
    encrypted: Boolean!
    encryptionAlgorithm: String
    chunked: Boolean!
    chunkSize: Long
    fileVersionInformation: FileVersionInformation
  }

  type RegisterFileV2Result {
    fileId: UUID!
    uploadPermit: String!
    partSize: Long!
    uploadPartUrl: String!
    completeUploadUrl: String!
    fileVersionInformation: FileVersionInformation
  }

  type Query {
    listDataroomsOnWhichIHaveAccess(page: DataroomPage): [Dataroom]
    listContentFromDataroomOnWhichIHaveAccessV2(
      parentId: UUID!
      page: DataroomContentPage
      type: DataroomContentType
      fileStates: [FileState]
    ): DataroomContentItemPage
    dataroomContentItemV2(id: UUID!, type: DataroomContentType): DataroomContent
    systemConfiguration(key: String!): SystemConfigurationValue
    systemConfigurationAsStringArray(key: String!): SystemConfigurationArrayValue
  }

  type Mutation {
    createFolder(name: String!, parentId: String!): DataroomContentItem
    moveContents(contentIds: [String]!, newParentId: String!): Boolean
    renameContentOnWhichIHaveAccessV2(
      contentId: UUID!
      newContentName: String!
      contentType: DataroomContentType!
    ): DataroomContentItem
    deleteContents(contentIds: [String!]!): DeleteContentsResult
    registerFile(input: RegisterFileInput!): RegisterFileResult
    registerFileV2(input: RegisterFileInput!): RegisterFileV2Result
  }
`;

const UUID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function parseUuid(value: unknown): string {
  if (typeof value !== "string" || !UUID_PATTERN.test(value)) {
    throw new TypeError(`UUID cannot represent a non-UUID value: ${JSON.stringify(value)}`);
  }
  return value.toLowerCase();
}

function parseLong(value: unknown): number {
  const n = typeof value === "string" && /^-?\d+$/.test(value) ? Number(value) : value;
  if (typeof n !== "number" || !Number.isSafeInteger(n)) {
    throw new TypeError(`Long cannot represent a non-integer value: ${JSON.stringify(value)}`);
  }
  return n;
}

export const schema = buildSchema(SDL);

Object.assign(schema.getType("UUID") as GraphQLScalarType, {
  serialize: (v: unknown) => v,
  parseValue: parseUuid,
  parseLiteral: (ast: { kind: string; value?: string }) => parseUuid(ast.kind === Kind.STRING ? ast.value : undefined),
});
Object.assign(schema.getType("Long") as GraphQLScalarType, {
  serialize: (v: unknown) => v,
  parseValue: parseLong,
  parseLiteral: (ast: { kind: string; value?: string }) =>
    parseLong(ast.kind === Kind.INT || ast.kind === Kind.STRING ? ast.value : undefined),
});

export interface GraphqlContext {
  model: Model;
  username: string;
  systemConfiguration: Map<string, string | string[] | null>;
  storagePrefix: string;
}

interface PageInput {
  page?: number | null;
  size?: number | null;
  sort?: { direction?: "ASC" | "DESC" | null; sortBy?: string | null } | null;
}

const DEFAULT_PAGE_SIZE = 100;
const MAX_PAGE_SIZE = 1000;

function pageBounds(page: PageInput | null | undefined): { page: number; size: number } {
  const n = page?.page ?? 0;
  const size = page?.size ?? DEFAULT_PAGE_SIZE;
  if (!Number.isInteger(n) || n < 0) throw new DomainError("page.number.is.not.valid", "validation.errors.detected");
  if (!Number.isInteger(size) || size < 1 || size > MAX_PAGE_SIZE) {
    throw new DomainError("page.size.is.not.valid", "validation.errors.detected");
  }
  return { page: n, size };
}

const collator = new Intl.Collator("en", { sensitivity: "base", numeric: true });

function sorted<T extends { id: string }>(
  rows: T[],
  sort: PageInput["sort"],
  keys: Record<string, (row: T) => string | number>,
): T[] {
  const key = keys[sort?.sortBy ?? "NAME"] ?? keys["NAME"]!;
  const sign = sort?.direction === "DESC" ? -1 : 1;
  return [...rows].sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    const c = typeof ka === "number" && typeof kb === "number" ? ka - kb : collator.compare(String(ka), String(kb));
    return sign * (c !== 0 ? c : a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  });
}

function publicLink(shared: boolean): { isPubliclyShared: boolean } | null {
  return shared ? { isPubliclyShared: true } : null;
}

export function contentItem(model: Model, item: Item): Record<string, unknown> {
  const isFile = item.type === "FILE";
  const size = isFile ? (item.listedSize !== undefined ? item.listedSize : item.size) : model.totalSize(item.id);
  return {
    __typename: "DataroomContentItem",
    id: item.id,
    parentId: item.parentId,
    name: item.name,
    size,
    contentSize: size,
    totalFileSize: size,
    lastModified: item.lastModified,
    accessibleSince: item.accessibleSince,
    type: item.type,
    fileState: item.fileState,
    fileVersionInformation: isFile ? { fileVersionSetId: item.versionSetId, fileVersion: item.version } : null,
    userFileEncryptedKey: null,
    fileInformation: isFile ? { isChunked: false, chunkSize: null } : null,
    publicLink: publicLink(model.isPublic(item)),
  };
}

/** A data room read as a content item: a folder that is its own parent. */
function dataroomAsContentItem(model: Model, room: Dataroom): Record<string, unknown> {
  const size = model.totalSize(room.id);
  return {
    __typename: "DataroomContentItem",
    id: room.id,
    parentId: room.id,
    name: room.name,
    size,
    contentSize: size,
    totalFileSize: size,
    lastModified: room.createdAt,
    accessibleSince: room.createdAt,
    type: "FOLDER",
    fileState: "ACCESSIBLE",
    fileVersionInformation: null,
    userFileEncryptedKey: null,
    fileInformation: null,
    publicLink: publicLink(room.public),
  };
}

const CONTENT_SORT_KEYS: Record<string, (i: Item) => string | number> = {
  NAME: (i) => i.name,
  ID: (i) => i.id,
  LAST_MODIFIED: (i) => i.lastModified,
  ACCESSIBLE_SINCE: (i) => i.accessibleSince,
  SIZE: (i) => i.size,
  STATUS: (i) => i.fileState,
  SHARED_AT: (i) => i.accessibleSince,
  SHARER: (i) => i.uploadedBy ?? "",
};

const DATAROOM_SORT_KEYS: Record<string, (d: Dataroom) => string | number> = {
  NAME: (d) => d.name,
  ID: (d) => d.id,
  CREATED_AT: (d) => d.createdAt,
};

const rootValue = {
  listDataroomsOnWhichIHaveAccess(args: { page?: PageInput | null }, ctx: GraphqlContext) {
    const { page, size } = pageBounds(args.page);
    const rooms = sorted(ctx.model.dataroomsVisibleTo(ctx.username), args.page?.sort, DATAROOM_SORT_KEYS);
    return rooms.slice(page * size, (page + 1) * size).map((d) => ({
      id: d.id,
      name: d.name,
      encrypted: d.encrypted,
      createdAt: d.createdAt,
      totalFileSize: ctx.model.totalSize(d.id),
      accessRolesAssignedToMeV2: (d.roles.get(ctx.username) ?? []).map((r) => ({ accessRoleName: r, forDataroom: true })),
      publicLink: publicLink(d.public),
    }));
  },

  listContentFromDataroomOnWhichIHaveAccessV2(
    args: { parentId: string; page?: PageInput | null; type?: ContentType | null; fileStates?: (FileState | null)[] | null },
    ctx: GraphqlContext,
  ) {
    const { page, size } = pageBounds(args.page);
    const model = ctx.model;
    const room = model.datarooms.get(args.parentId);
    const folder = model.items.get(args.parentId);
    if (!room && (!folder || folder.status !== "live" || folder.type !== "FOLDER")) throw new DomainError("parent.does.not.exist");
    const dataroomId = room ? room.id : folder!.dataroomId;
    if (!model.canRead({ username: ctx.username }, dataroomId)) throw new DomainError("user.has.no.access.to.dataroom");
    if (folder && folder.fileState === "DELETED") throw new DomainError("folder.does.not.exist");
    const states = args.fileStates?.filter((s): s is FileState => s !== null);
    const rows = model.children(args.parentId).filter(
      (i) =>
        (args.type == null || i.type === args.type) &&
        (states && states.length > 0 ? states.includes(i.fileState) : i.fileState !== "DELETED"),
    );
    const all = sorted(rows, args.page?.sort, CONTENT_SORT_KEYS);
    return {
      items: all.slice(page * size, (page + 1) * size).map((i) => contentItem(model, i)),
      hasBefore: page > 0,
      hasAfter: (page + 1) * size < all.length,
      page,
      pageSize: size,
    };
  },

  dataroomContentItemV2(args: { id: string; type?: ContentType | null }, ctx: GraphqlContext) {
    const model = ctx.model;
    const room = model.datarooms.get(args.id);
    if (room) {
      if (!model.canRead({ username: ctx.username }, room.id)) throw new DomainError("user.has.no.access.to.dataroom");
      return args.type == null || args.type === "FOLDER" ? dataroomAsContentItem(model, room) : null;
    }
    const item = model.items.get(args.id);
    if (!item || item.status !== "live") return null;
    if (!model.canRead({ username: ctx.username }, item.dataroomId)) throw new DomainError("user.has.no.access.to.dataroom");
    if (args.type != null && args.type !== item.type) return null;
    return contentItem(model, item);
  },

  systemConfiguration(args: { key: string }, ctx: GraphqlContext) {
    const value = ctx.systemConfiguration.get(args.key);
    return { key: args.key, value: Array.isArray(value) ? value.join(",") : (value ?? null) };
  },

  systemConfigurationAsStringArray(args: { key: string }, ctx: GraphqlContext) {
    const value = ctx.systemConfiguration.get(args.key);
    const list = Array.isArray(value)
      ? value
      : typeof value === "string"
        ? value.split(",").map((s) => s.trim()).filter((s) => s.length > 0)
        : null;
    return { key: args.key, value: list };
  },

  createFolder(args: { name: string; parentId: string }, ctx: GraphqlContext) {
    const folder = ctx.model.createFolder({ username: ctx.username }, args.parentId, args.name);
    return contentItem(ctx.model, folder);
  },

  moveContents(args: { contentIds: (string | null)[]; newParentId: string }, ctx: GraphqlContext) {
    const ids = args.contentIds.filter((id): id is string => id !== null);
    ctx.model.move({ username: ctx.username }, ids, args.newParentId);
    return true;
  },

  renameContentOnWhichIHaveAccessV2(
    args: { contentId: string; newContentName: string; contentType: ContentType },
    ctx: GraphqlContext,
  ) {
    const item = ctx.model.rename({ username: ctx.username }, args.contentId, args.newContentName, args.contentType);
    return contentItem(ctx.model, item);
  },

  deleteContents(args: { contentIds: string[] }, ctx: GraphqlContext) {
    ctx.model.deleteContents({ username: ctx.username }, args.contentIds);
    return { success: true };
  },

  registerFile(args: { input: RegisterInput }, ctx: GraphqlContext) {
    const { item } = ctx.model.register({ username: ctx.username }, args.input, "v1");
    const encrypted = ctx.model.datarooms.get(item.dataroomId)?.encrypted ?? false;
    return {
      fileId: item.id,
      encrypted,
      encryptionAlgorithm: encrypted ? "AES-256-GCM" : null,
      chunked: false,
      chunkSize: null,
      fileVersionInformation: { fileVersionSetId: item.versionSetId, fileVersion: item.version },
    };
  },

  registerFileV2(args: { input: RegisterInput }, ctx: GraphqlContext) {
    const { item, session } = ctx.model.register({ username: ctx.username }, args.input, "v2");
    const base = `${ctx.storagePrefix}/${item.id}`;
    return {
      fileId: item.id,
      uploadPermit: session.permit,
      partSize: session.partSize,
      uploadPartUrl: `${base}/parts`,
      completeUploadUrl: `${base}/complete`,
      fileVersionInformation: { fileVersionSetId: item.versionSetId, fileVersion: item.version },
    };
  },
};

export interface ParsedOperation {
  document?: DocumentNode;
  operationName: string | null;
  operationType: "query" | "mutation" | "subscription" | null;
  syntaxError?: GraphQLError;
}

/** Parses a request's document once, for logging and fault matching before it runs. */
export function parseOperation(query: string, operationName: string | null | undefined): ParsedOperation {
  let document: DocumentNode;
  try {
    document = parse(query);
  } catch (e) {
    return { operationName: operationName ?? null, operationType: null, syntaxError: e as GraphQLError };
  }
  const ops = document.definitions.filter((d): d is OperationDefinitionNode => d.kind === Kind.OPERATION_DEFINITION);
  const op = operationName ? ops.find((o) => o.name?.value === operationName) : ops.length === 1 ? ops[0] : undefined;
  return {
    document,
    operationName: operationName ?? op?.name?.value ?? null,
    operationType: op?.operation ?? null,
  };
}

export function runOperation(
  parsed: ParsedOperation,
  variables: Record<string, unknown> | null | undefined,
  ctx: GraphqlContext,
): ExecutionResult {
  if (parsed.syntaxError) return { errors: [parsed.syntaxError] };
  const document = parsed.document!;
  const validationErrors = validate(schema, document);
  if (validationErrors.length > 0) return { errors: validationErrors };
  const result = execute({
    schema,
    document,
    rootValue,
    contextValue: ctx,
    variableValues: variables ?? undefined,
    operationName: parsed.operationName ?? undefined,
  }) as ExecutionResult;
  return result;
}

/** The JSON form of an answer; refusals carry their code in `extensions` as the real server does. */
export function resultJson(result: ExecutionResult): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (result.errors && result.errors.length > 0) {
    out["errors"] = result.errors.map((e) => {
      const original = e.originalError;
      const body = e.toJSON() as unknown as Record<string, unknown>;
      if (original instanceof DomainError) {
        body["extensions"] = {
          code: original.code,
          errorType: original.prefix === "domain.errors.detected" ? "DomainError" : "ValidationError",
        };
      }
      return body;
    });
  }
  if ("data" in result) out["data"] = result.data ?? null;
  return out;
}
