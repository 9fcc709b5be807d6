// Models the end-to-end tests generate: no weights can be fetched here.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { runOk } from "./processes.mjs";
import { repoRoot } from "./run-env.mjs";

/** The bytes of the tiny conversation model (GGUF) that tests/fixtures/make_tiny_gguf.py writes. */
export async function tinyConversationModel() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "quelvio-e2e-model-"));
  try {
    const file = path.join(dir, "tiny.gguf");
    const gguf = path.join(repoRoot, "third_party/llama/src/gguf-py");
    assert.ok(existsSync(gguf), `${gguf} is missing: build first (scripts/build.sh fetches the llama.cpp sources)`);
    await runOk("/usr/bin/python3", [path.join(repoRoot, "tests/fixtures/make_tiny_gguf.py"), file], {
      env: { ...process.env, PYTHONPATH: gguf },
      timeoutMs: 60_000,
    });
    return await readFile(file);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}
