// The application's resident memory (VmRSS of its own process) when the page asks for
// the whole store 32 times at once while it holds one value of the largest size a call
// may carry: before, at the peak (VmHWM) and 15 s after the last answer. Prints figures.
//
// Run by bench/memory/run.sh store-loads.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launchApp, newHome, sleep } from "../../tests/e2e/harness/index.mjs";

const LOADS = 32;
// A store_write call is refused above 64 MiB of JSON text: the largest value that fits.
const VALUE_BYTES = 64 * 1024 * 1024 - 1024;
const GOAL_MB = 50;
const SETTLE_MS = 15_000;

function memory(pid) {
  const status = readFileSyncText(`/proc/${pid}/status`);
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? NaN);
  return { rss: field("VmRSS"), hwm: field("VmHWM") };
}

import { readFileSync } from "node:fs";
const readFileSyncText = (file) => readFileSync(file, "utf8");
const mb = (kb) => (kb / 1024).toFixed(1);

/** The mappings holding the most resident memory, for finding where it stays. */
function largestMappings(pid) {
  const maps = [];
  let current = null;
  for (const line of readFileSyncText(`/proc/${pid}/smaps`).split("\n")) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) maps.push((current = { line, rss: 0 }));
    else if (line.startsWith("Rss:") && current) current.rss = Number(line.split(/\s+/)[1]);
  }
  return maps
    .sort((a, b) => b.rss - a.rss)
    .slice(0, 12)
    .map((m) => `  ${mb(m.rss)} MB ${m.line}`)
    .join("\n");
}

// Runs in the page: the bridge call as the page's bridge module makes it.
const CALL = `async (name, args) => {
  const reply = await window.webkit.messageHandlers.quelvio.postMessage(name + "\\n" + JSON.stringify(args));
  const answer = JSON.parse(reply.startsWith('{"pending":') ? await window.__quelvioAnswers.wait(JSON.parse(reply).pending) : reply);
  if (!("ok" in answer)) throw new Error(name + " answered " + JSON.stringify(answer).slice(0, 200));
  return answer.ok;
}`;

const LOADS_SCRIPT = `async (count) => {
  const call = ${CALL};
  const answers = await Promise.all(Array.from({ length: count }, () => call("store_load", {})));
  return answers.map((a) => Object.values(a.entries).reduce((sum, v) => sum + v.length, 0));
}`;

const WRITE_SCRIPT = `async (bytes) => {
  const call = ${CALL};
  await call("store_write", { ops: [{ key: "quelvio.conv.large", value: "x".repeat(bytes) }] });
  return true;
}`;

test(
  `resident memory over ${LOADS} store loads at once of a ${(VALUE_BYTES / 2 ** 20).toFixed(0)} MiB value`,
  { timeout: 900_000 },
  async (t) => {
    const home = await newHome({ t });
    const app = await launchApp({ t, home });
    await app.waitForElement("#composer-input", { timeoutMs: 30_000 });
    assert.equal(await app.evaluate(WRITE_SCRIPT, VALUE_BYTES), true);
    await sleep(SETTLE_MS);
    const start = memory(app.pid);
    const started = Date.now();
    const sizes = await app.evaluate(LOADS_SCRIPT, LOADS);
    const took = Date.now() - started;
    assert.equal(sizes.length, LOADS);
    for (const size of sizes) assert.ok(size >= VALUE_BYTES, `a load answered ${size} bytes`);
    const peak = memory(app.pid);
    if (process.env.QUELVIO_MEMORY_TRACE)
      for (let i = 1; i <= 12; i++) {
        await sleep(5000);
        console.log(`  ${i * 5} s: ${mb(memory(app.pid).rss)} MB`);
      }
    await sleep(SETTLE_MS);
    const settled = memory(app.pid);
    assert.ok(app.running());
    if (process.env.QUELVIO_MEMORY_MAPS) console.log(largestMappings(app.pid));
    console.log(
      [
        `resident memory of ${process.env.QUELVIO_BINARY} (its own process), ${LOADS} store_load calls at once, one value of ${(VALUE_BYTES / 2 ** 20).toFixed(1)} MiB`,
        `  before:                  ${mb(start.rss).padStart(7)} MB`,
        `  peak (VmHWM):            ${mb(peak.hwm).padStart(7)} MB  (+${mb(peak.hwm - start.rss)} MB)`,
        `  right after the answers: ${mb(peak.rss).padStart(7)} MB  (${(took / 1000).toFixed(1)} s for all answers)`,
        `  ${SETTLE_MS / 1000} s later:             ${mb(settled.rss).padStart(7)} MB  (+${mb(settled.rss - start.rss)} MB; goal: within ${GOAL_MB} MB)`,
      ].join("\n"),
    );
  },
);
