import { createHash } from "node:crypto";
import { closeSync, createReadStream, openSync, readFileSync, readSync } from "node:fs";
import { Readable } from "node:stream";

/**
 * File content held by the model: real bytes, a deterministic generated
 * text of any size, so that large sample files cost no memory, or a file on
 * disk (uploaded parts).
 */
export type Blob =
  | { kind: "bytes"; data: Buffer }
  | { kind: "generated"; size: number; seed: string }
  | { kind: "file"; path: string; size: number };

const LINE_NUMBER_WIDTH = 9;
const STREAM_CHUNK = 64 * 1024;
const FILE_CHUNK = 1024 * 1024;

function linePrefix(seed: string): string {
  return `Vaultbays sample data ${seed} line `;
}

function lineLength(seed: string): number {
  return Buffer.byteLength(linePrefix(seed)) + LINE_NUMBER_WIDTH + 1;
}

function line(seed: string, index: number): string {
  return `${linePrefix(seed)}${String(index).padStart(LINE_NUMBER_WIDTH, "0")}\n`;
}

export function blobSize(blob: Blob): number {
  return blob.kind === "bytes" ? blob.data.length : blob.size;
}

/** Calls `use` with consecutive chunks of a file of `size` bytes. */
function eachFileChunk(path: string, size: number, use: (chunk: Buffer) => void): void {
  const fd = openSync(path, "r");
  try {
    const chunk = Buffer.alloc(FILE_CHUNK);
    for (let offset = 0; offset < size; ) {
      const n = readSync(fd, chunk, 0, Math.min(FILE_CHUNK, size - offset), offset);
      if (n <= 0) throw new Error(`${path} ends before ${size} bytes`);
      use(chunk.subarray(0, n));
      offset += n;
    }
  } finally {
    closeSync(fd);
  }
}

/** Bytes [start, end) of a generated blob; lines have a fixed length, so any offset maps to a line. */
function generatedRange(seed: string, start: number, end: number): Buffer {
  const len = lineLength(seed);
  const first = Math.floor(start / len);
  const last = Math.floor(Math.max(end - 1, start) / len);
  const parts: string[] = [];
  for (let i = first; i <= last; i++) parts.push(line(seed, i));
  const text = Buffer.from(parts.join(""), "utf8");
  const offset = start - first * len;
  return text.subarray(offset, offset + (end - start));
}

export function blobBytes(blob: Blob): Buffer {
  if (blob.kind === "bytes") return blob.data;
  if (blob.kind === "file") return readFileSync(blob.path).subarray(0, blob.size);
  return generatedRange(blob.seed, 0, blob.size);
}


export function blobStream(blob: Blob): Readable {
  if (blob.kind === "bytes") return Readable.from([blob.data], { objectMode: false });
  if (blob.kind === "file") return blob.size === 0 ? Readable.from([]) : createReadStream(blob.path, { start: 0, end: blob.size - 1 });
  let offset = 0;
  const { seed, size } = blob;
  return new Readable({
    read() {
      if (offset >= size) {
        this.push(null);
        return;
      }
      const end = Math.min(size, offset + STREAM_CHUNK);
      const chunk = generatedRange(seed, offset, end);
      offset = end;
      this.push(chunk);
    },
  });
}

export function blobSha256(blob: Blob): string {
  const hash = createHash("sha256");
  if (blob.kind === "bytes") {
    hash.update(blob.data);
  } else if (blob.kind === "file") {
    eachFileChunk(blob.path, blob.size, (chunk) => hash.update(chunk));
  } else {
    for (let offset = 0; offset < blob.size; offset += STREAM_CHUNK) {
      hash.update(generatedRange(blob.seed, offset, Math.min(blob.size, offset + STREAM_CHUNK)));
    }
  }
  return hash.digest("hex");
}

/** The bytes a generated file of this seed and size holds; tests compare downloads with it. */
export function generatedContent(seed: string, size: number): Buffer {
  return generatedRange(seed, 0, size);
}
