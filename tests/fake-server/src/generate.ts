// A fixture with a large generated tree, for load tests and benchmarks: data
// rooms of folders of folders of small generated files.

import type { Fixture, FixtureItem } from "./fixture.js";

export interface GeneratedTreeOptions {
  /** The user who may edit every data room (password = username). */
  username?: string;
  rooms?: number;
  /** Folders in each data room. */
  folders?: number;
  /** Folders in each of those. */
  subfolders?: number;
  /** Files in each innermost folder. */
  files?: number;
  /** Bytes of each generated file. */
  fileSize?: number;
}

/** Items in a generated tree of these options (data rooms not counted). */
export function generatedTreeSize(o: GeneratedTreeOptions = {}): number {
  const { rooms = 4, folders = 10, subfolders = 10, files = 249 } = o;
  return rooms * (folders + folders * subfolders * (1 + files));
}

export function generatedTreeFixture(o: GeneratedTreeOptions = {}): Fixture {
  const { username = "bench", rooms = 4, folders = 10, subfolders = 10, files = 249, fileSize = 64 } = o;
  const pad = (n: number) => String(n).padStart(3, "0");
  const leaf = (): FixtureItem[] =>
    Array.from({ length: files }, (_, i) => ({ type: "file", name: `file-${pad(i)}.txt`, size: fileSize }));
  return {
    users: [{ username }],
    datarooms: Array.from({ length: rooms }, (_, r) => ({
      name: `Room ${pad(r)}`,
      roles: { [username]: ["EDITOR"] },
      children: Array.from({ length: folders }, (_, f) => ({
        type: "folder" as const,
        name: `Folder ${pad(f)}`,
        children: Array.from({ length: subfolders }, (_, s) => ({
          type: "folder" as const,
          name: `Sub ${pad(s)}`,
          children: leaf(),
        })),
      })),
    })),
  };
}
