// What scripts/e2e.sh sets up for a whole run: the display, the temporary root, the
// binary under test. Read once; a missing piece is an error that says how to run.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import os from "node:os";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the end-to-end tests through scripts/e2e.sh`);
  return value;
}

export const runEnv = {
  get display() {
    return required("DISPLAY");
  },
  /** The built application (QUELVIO_BINARY, default build/quelvio), as an absolute path. */
  get binary() {
    const binary = path.resolve(repoRoot, process.env.QUELVIO_BINARY || "build/quelvio");
    if (!existsSync(binary)) throw new Error(`the application binary ${binary} does not exist: build it first`);
    return binary;
  },
  /** The built page that the binary embedded (QUELVIO_UI_DIST, default ui/dist). */
  get uiDist() {
    return path.resolve(repoRoot, process.env.QUELVIO_UI_DIST || "ui/dist");
  },
  get root() {
    if (!process.env.QUELVIO_E2E_ROOT) {
      process.env.QUELVIO_E2E_ROOT = mkdtempSync(path.join(os.tmpdir(), "quelvio-e2e-"));
    }
    return process.env.QUELVIO_E2E_ROOT;
  },
  get artifacts() {
    const dir = path.join(repoRoot, "tests/artifacts");
    mkdirSync(dir, { recursive: true });
    return dir;
  },
};
