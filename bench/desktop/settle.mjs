// First paint and settle time of the application against a bare WebKitGTK window. Run by
// bench/desktop/settle.sh (under scripts/e2e.sh: a display and users of their own).
//
// Each start is plain (as a user starts it, no WebDriver), of a fresh user, and timed
// from spawning the binary. First paint: the first capture of the window that shows a
// page drawn (more than a handful of colours, as in startup.mjs). Settled: captures go on
// until nothing has changed for QUIET_MS; the settle time is the last change's time after
// the first paint. A change confined to a text caret's size (a blinking caret in the
// focused composer) is not counted. The application starts in two cases where nothing
// downloads: its practice service answers (a fake service), it cannot be reached, and the
// partner on this computer starts with its model in place (the tests' tiny model).
// Starts are interleaved (bare, then each case of the application, the order turning each round);
// the first round is not counted. Prints figures and ratios of medians, and for the
// application where on the window its last changes were, to find what keeps redrawing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { newHome, repoRoot, runEnv, run, runOk, sleep, waitFor } from "../../tests/e2e/harness/index.mjs";
import { spawnTracked, stopTracked } from "../../tests/e2e/harness/processes.mjs";
import { startFakeService } from "../../tests/fixtures/fake-service.mjs";

const RUNS = Number(process.env.QUELVIO_SETTLE_RUNS ?? 5);
const QUIET_MS = Number(process.env.QUELVIO_SETTLE_QUIET_MS ?? 2500);
const LIMIT_MS = 30_000;
/** A change no larger than this (width × height) is a caret blinking. */
const CARET = { width: 4, height: 40 };

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/desktop/settle.sh`);
  return value;
}

/** One capture of the window: { width, height, pixels } (RGB), or null while it cannot be read. */
const capture = (env, window) =>
  new Promise((resolve) => {
    execFile(
      "import",
      ["-silent", "-window", window, "-depth", "8", "ppm:-"],
      { env, encoding: "buffer", maxBuffer: 64 << 20 },
      (error, out) => {
        if (error) return resolve(null);
        // P6 <width> <height> 255 and one white space, then the pixels.
        const header = /^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(out.subarray(0, 64).toString("latin1"));
        if (!header) return resolve(null);
        resolve({ width: Number(header[1]), height: Number(header[2]), pixels: out.subarray(header[0].length) });
      },
    );
  });

function colours(pixels) {
  const seen = new Set();
  for (let i = 0; i < pixels.length && seen.size <= 64; i += 3 * 97) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
  return seen.size;
}

/** The box around every pixel that differs between two captures, or null when none does. */
function changedBox(a, b) {
  if (a.width !== b.width || a.height !== b.height) return { x: 0, y: 0, width: b.width, height: b.height };
  let left = Infinity;
  let top = Infinity;
  let right = -1;
  let bottom = -1;
  const row = a.width * 3;
  for (let y = 0; y < a.height; y++) {
    const start = y * row;
    if (a.pixels.compare(b.pixels, start, start + row, start, start + row) === 0) continue;
    for (let x = 0; x < a.width; x++) {
      const i = start + x * 3;
      if (a.pixels[i] !== b.pixels[i] || a.pixels[i + 1] !== b.pixels[i + 1] || a.pixels[i + 2] !== b.pixels[i + 2]) {
        if (x < left) left = x;
        if (x > right) right = x;
      }
    }
    if (y < top) top = y;
    bottom = y;
  }
  return right < 0 ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
}

const isCaret = (box) => box.width <= CARET.width && box.height <= CARET.height;

/** The tiny conversation model of the tests (tests/fixtures/make_tiny_gguf.py), as bytes. */
async function tinyModel() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "quelvio-settle-model-"));
  const file = path.join(dir, "tiny.gguf");
  await runOk("/usr/bin/python3", [path.join(repoRoot, "tests/fixtures/make_tiny_gguf.py"), file], {
    env: { ...process.env, PYTHONPATH: path.join(repoRoot, "third_party/llama/src/gguf-py") },
    timeoutMs: 60_000,
  });
  const bytes = await readFile(file);
  await rm(dir, { recursive: true, force: true });
  return bytes;
}

/** Starts `binary`, times its first paint and its last change after it; ends it. */
async function startUp(t, binary, extraEnv, { model } = {}) {
  const home = await newHome({ t });
  if (model) {
    // The partner on this computer finds its model: it starts, nothing downloads.
    const data = path.join(home.dataHome, "com.quelvio.app");
    await mkdir(data, { recursive: true });
    await writeFile(path.join(data, "conversation-model.gguf"), model);
  }
  const env = { ...home.env, ...extraEnv };
  const started = performance.now();
  const child = spawnTracked(binary, [], { env, stdio: "ignore" });
  try {
    const window = await waitFor(
      async () =>
        (await run("xdotool", ["search", "--onlyvisible", "--pid", String(child.pid)], { env, timeoutMs: 5000 })).stdout.split("\n")[0] ||
        null,
      { timeoutMs: 30_000, intervalMs: 10, what: "the window" },
    );
    const shown = performance.now() - started;
    let first = null;
    let firstPaint = 0;
    for (;;) {
      first = await capture(env, window);
      if (first && colours(first.pixels) > 16) {
        firstPaint = performance.now() - started;
        break;
      }
      if (performance.now() - started > LIMIT_MS) throw new Error("no painted page");
    }
    let previous = first;
    let lastChange = firstPaint;
    const changes = [];
    let carets = 0;
    for (;;) {
      const now = performance.now() - started;
      if (now - lastChange >= QUIET_MS || now - firstPaint > LIMIT_MS) break;
      const frame = await capture(env, window);
      if (!frame) continue;
      const box = changedBox(previous, frame);
      previous = frame;
      if (!box) continue;
      if (isCaret(box)) {
        carets++;
        continue;
      }
      lastChange = performance.now() - started;
      changes.push({ at: lastChange - firstPaint, box });
    }
    return { shown, firstPaint, settle: lastChange - firstPaint, changes, carets };
  } finally {
    await stopTracked(child);
    await home.dispose();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => value.toFixed(0).padStart(5);
const where = ({ at, box }) => `+${at.toFixed(0)} ms ${box.width}x${box.height} at (${box.x},${box.y})`;

test("first paint and settle time, the application against a bare WebKitGTK window", { timeout: 3_600_000 }, async (t) => {
  const bare = required("QUELVIO_BARE_WINDOW");
  const service = await startFakeService();
  t.after(() => service.stop());
  const model = await tinyModel();
  const cases = [
    { name: "bare web view", start: () => startUp(t, bare, {}) },
    { name: "app, service answers", start: () => startUp(t, runEnv.binary, { QUELVIO_SERVICE_URL: service.url }) },
    { name: "app, service unreachable", start: () => startUp(t, runEnv.binary, { QUELVIO_SERVICE_URL: "http://127.0.0.1:9" }) },
    { name: "app, partner here, model in place", start: () => startUp(t, runEnv.binary, {}, { model }) },
  ];
  const results = new Map(cases.map((c) => [c.name, []]));
  for (let round = 0; round <= RUNS; round++) {
    for (let k = 0; k < cases.length; k++) {
      const which = cases[(round + k) % cases.length];
      const result = await which.start();
      if (round > 0) results.get(which.name).push(result); // the first round fills the file cache
      await sleep(300);
    }
  }
  for (const list of results.values()) assert.equal(list.length, RUNS);

  const bareFirst = median(results.get("bare web view").map((r) => r.firstPaint));
  const lines = [`${RUNS} starts of each, interleaved, after one unmeasured round; quiet for ${QUIET_MS} ms counts as settled`];
  for (const [name, list] of results) {
    const shown = list.map((r) => r.shown);
    const first = list.map((r) => r.firstPaint);
    const settle = list.map((r) => r.settle);
    lines.push(
      `  ${name.padEnd(34)} window shown median ${ms(median(shown))} ms   first paint median ${ms(median(first))} ms (${first.map((v) => v.toFixed(0)).join(", ")})` +
        `   settled after first paint median ${ms(median(settle))} ms (${settle.map((v) => v.toFixed(0)).join(", ")})` +
        `   first paint / bare ${(median(first) / bareFirst).toFixed(2)}`,
    );
  }
  lines.push("  changes after the first paint, last start of each (time after first paint, size, place):");
  for (const [name, list] of results) {
    const changes = list.at(-1).changes;
    const carets = list.at(-1).carets;
    lines.push(
      `    ${name}: ${changes.length === 0 ? "none" : changes.map(where).join("; ")}` +
        (carets ? ` (and ${carets} caret blinks, not counted)` : ""),
    );
  }
  console.log(lines.join("\n"));
});
