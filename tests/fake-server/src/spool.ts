import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

/**
 * Files on disk for uploaded content, so that a large upload is never held in memory.
 * The folder is made on first use and removed by clear().
 */
export class Spool {
  private dir: string | null = null;
  private count = 0;

  /** A new empty file. */
  create(): string {
    this.dir ??= mkdtempSync(join(tmpdir(), "vaultbays-fake-spool-"));
    const path = join(this.dir, `${++this.count}.bin`);
    writeFileSync(path, "");
    return path;
  }

  remove(path: string): void {
    rmSync(path, { force: true });
  }

  clear(): void {
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
    this.dir = null;
  }
}
