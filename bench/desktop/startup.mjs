// Installed size and start-to-first-paint, installed against the build tree. Run by
// bench/desktop/run.sh (under scripts/e2e.sh: a display and users of their own).
//
// Size: the package's Installed-Size next to the files a run from the build tree uses
// (the application, the practice service, the speech libraries beside them, the icons).
// First paint: from starting the binary plainly (as a user does, no WebDriver) until a
// capture of its window shows the page drawn (more than a handful of colours; an empty
// window is one). Captures follow each other as fast as ImageMagick takes them (some
// tens of milliseconds), the same for both. Each start gets a fresh user; the first start
// of each is not counted. Prints figures only.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { newHome, runEnv, runOk, run, sleep, waitFor } from "../../tests/e2e/harness/index.mjs";
import { spawnTracked, stopTracked } from "../../tests/e2e/harness/processes.mjs";

const RUNS = Number(process.env.QUELVIO_STARTUP_RUNS ?? 5);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/desktop/run.sh`);
  return value;
}

/** Bytes of every file below `dir`, links not followed. */
function bytesBelow(dir) {
  let total = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) total += bytesBelow(full);
    else if (entry.isFile()) total += statSync(full).size;
  }
  return total;
}

const capture = (env, window) =>
  new Promise((resolve) => {
    execFile("import", ["-silent", "-window", window, "rgb:-"], { env, encoding: "buffer", maxBuffer: 64 << 20 }, (error, out) =>
      resolve(error ? null : out),
    );
  });

function colours(pixels) {
  const seen = new Set();
  for (let i = 0; i < pixels.length && seen.size <= 64; i += 3 * 97) seen.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
  return seen.size;
}

/** Milliseconds from spawning `binary` to the first capture of its window with the page drawn. */
async function firstPaint(t, binary, extraEnv) {
  const home = await newHome({ t });
  const env = { ...home.env, ...extraEnv, QUELVIO_SERVICE_URL: "http://127.0.0.1:9" };
  const started = performance.now();
  const child = spawnTracked(binary, [], { env, stdio: "ignore" });
  try {
    const window = await waitFor(
      async () =>
        (await run("xdotool", ["search", "--onlyvisible", "--pid", String(child.pid)], { env, timeoutMs: 5000 })).stdout.split("\n")[0] ||
        null,
      { timeoutMs: 30_000, intervalMs: 10, what: "the window" },
    );
    for (;;) {
      const pixels = await capture(env, window);
      if (pixels && colours(pixels) > 16) return performance.now() - started;
      if (performance.now() - started > 60_000) throw new Error("no painted page within 60 s");
    }
  } finally {
    await stopTracked(child);
    await home.dispose();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (bytes) => (bytes / 1048576).toFixed(1);

test("installed size and start-to-first-paint, installed and from the build tree", { timeout: 1_800_000 }, async (t) => {
  const deb = required("QUELVIO_DEB");
  const buildBinary = runEnv.binary;
  const build = path.dirname(buildBinary);
  const root = mkdtempSync(path.join(runEnv.root, "installed-"));
  await runOk("dpkg-deb", ["-x", deb, root]);
  const installedBinary = path.join(root, "usr/bin/quelvio");

  const declaredKiB = Number((await runOk("dpkg-deb", ["-f", deb, "Installed-Size"])).trim());
  const installedBytes = bytesBelow(root);
  const service = process.env.QUELVIO_SERVICE_BINARY || path.join(build, "quelvio-service");
  const buildFiles = [...["quelvio", "libsherpa-onnx-c-api.so", "libonnxruntime.so"].map((f) => path.join(build, f)), service];
  const buildBytes = buildFiles.reduce((sum, file) => sum + statSync(file).size, 0) + bytesBelow(path.join(build, "share/icons"));

  const installedEnv = { XDG_DATA_DIRS: `${path.join(root, "usr/share")}:/usr/local/share:/usr/share` };
  const times = { build: [], installed: [] };
  for (let i = 0; i <= RUNS; i++) {
    const fromBuild = await firstPaint(t, buildBinary, {});
    const fromPackage = await firstPaint(t, installedBinary, installedEnv);
    if (i === 0) continue; // the first start of each fills the system's file cache
    times.build.push(fromBuild);
    times.installed.push(fromPackage);
    await sleep(200);
  }
  assert.equal(times.build.length, RUNS);

  const line = (name, values) =>
    `  ${name.padEnd(10)} median ${median(values).toFixed(0).padStart(5)} ms   (${values.map((v) => v.toFixed(0)).join(", ")})`;
  console.log(
    [
      `package ${path.basename(deb)}: ${mib(statSync(deb).size)} MiB to download`,
      `installed size: ${mib(installedBytes)} MiB unpacked (Installed-Size ${(declaredKiB / 1024).toFixed(1)} MiB)`,
      `build tree:     ${mib(buildBytes)} MiB (the same programs and libraries, not stripped, and the icons)`,
      `  installed / build tree: ${(installedBytes / buildBytes).toFixed(2)}`,
      `start to first painted page, ${RUNS} starts each after one unmeasured, a fresh user each:`,
      line("installed", times.installed),
      line("build tree", times.build),
      `  installed / build tree (medians): ${(median(times.installed) / median(times.build)).toFixed(2)}`,
    ].join("\n"),
  );
});
