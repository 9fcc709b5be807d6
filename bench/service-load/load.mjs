// 50 concurrent /chat streams through quelvio-service's `openai` backend against the fake
// upstream (tests/fixtures/fake-openai.mjs, in a process of its own), each with its own
// multi-piece reply cut at odd places. Every stream must arrive complete and byte-exact;
// the service's resident memory is printed at start, at its peak and after the run.
//
//   node bench/service-load/load.mjs [--streams 50] [--rounds 3] [--pause-ms 3]
// Exits 1 when a stream is incomplete or differs. Bounded: each round ends within
// ROUND_LIMIT_MS, whatever the upstream does.

import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startService, waitReady, readSse, TEST_TOKEN } from "../../tests/service/harness.mjs";
import { option, processMemory } from "../common/process.mjs";
import { replyFor } from "../../tests/fixtures/fake-openai.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const STREAMS = option("--streams", 50);
const ROUNDS = option("--rounds", 3);
const PAUSE_MS = option("--pause-ms", 3);
const ROUND_LIMIT_MS = 60_000;
const SETTLE_MS = 1500;
const SAMPLE_MS = 20;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const mib = (kib) => (kib / 1024).toFixed(1);

async function startUpstream() {
  const child = spawn(
    process.execPath,
    [path.join(root, "tests/fixtures/fake-openai.mjs"), "--port", "0", "--pause-ms", String(PAUSE_MS)],
    {
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the fake upstream did not start")), 10_000);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => {
      out += text;
      const match = /^listening (\S+)$/m.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the fake upstream ended (${code})`)));
  });
  return { url, stop: () => child.kill("SIGTERM") };
}

async function stream(url, text, signal) {
  const started = performance.now();
  const response = await fetch(`${url}/chat`, {
    method: "POST",
    headers: { authorization: `Bearer ${TEST_TOKEN}`, "content-type": "application/json" },
    body: JSON.stringify({ messages: [{ role: "user", content: text }] }),
    signal,
  });
  if (response.status !== 200) return { ok: false, why: `status ${response.status}` };
  const { raw, text: received, events } = await readSse(response);
  const ms = performance.now() - started;
  const errors = events.filter((e) => e.event === "error");
  if (errors.length) return { ok: false, why: `error event ${errors[0].data}`, ms };
  if (!raw.endsWith("data: [DONE]\n\n")) return { ok: false, why: "no [DONE] at the end", ms };
  const expected = replyFor(text).deltas.join("");
  if (received !== expected) return { ok: false, why: `differs: ${JSON.stringify(received.slice(0, 60))}`, ms };
  return { ok: true, ms, bytes: Buffer.byteLength(received) };
}

const percentile = (values, p) =>
  values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))];

const upstream = await startUpstream();
const service = await startService({
  args: [
    "--backend",
    "openai",
    "--openai-url",
    upstream.url,
    "--openai-model",
    "fake-model",
    "--upstream-timeout",
    "30",
    // Every stream comes from this one address, which the service otherwise holds to 16.
    "--connections-per-client",
    String(Math.max(16, STREAMS + 8)),
  ],
});
let failed = 0;
try {
  await waitReady(service.url);
  const pid = service.process.pid;
  const warm = await stream(service.url, "warm-up", AbortSignal.timeout(ROUND_LIMIT_MS));
  if (!warm.ok) throw new Error(`the warm-up stream failed: ${warm.why}`);
  const start = processMemory(pid);
  console.log(
    `service-load: ${STREAMS} concurrent /chat streams × ${ROUNDS} rounds, openai backend, fake upstream pausing ${PAUSE_MS} ms between writes`,
  );
  console.log(`  RSS at start (after one warm-up stream): ${mib(start.rss)} MiB, ${start.threads} threads`);

  let peak = start.rss;
  let peakThreads = start.threads;
  let peakActive = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const now = processMemory(pid);
      peak = Math.max(peak, now.rss);
      peakThreads = Math.max(peakThreads, now.threads);
      await sleep(SAMPLE_MS);
    }
  })();
  const activeSampler = (async () => {
    while (sampling) {
      try {
        peakActive = Math.max(peakActive, (await (await fetch(`${service.url}/health`)).json()).active);
      } catch {}
      await sleep(50);
    }
  })();

  const afterRound = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const signal = AbortSignal.timeout(ROUND_LIMIT_MS);
    const began = performance.now();
    const results = await Promise.all(
      Array.from({ length: STREAMS }, (_, i) =>
        stream(service.url, `load round ${round} stream ${i}`, signal).catch((error) => ({
          ok: false,
          why: String(error),
        })),
      ),
    );
    const wall = performance.now() - began;
    const good = results.filter((r) => r.ok);
    const bad = results.filter((r) => !r.ok);
    failed += bad.length;
    const times = good.map((r) => r.ms);
    const bytes = good.reduce((sum, r) => sum + r.bytes, 0);
    console.log(
      `  round ${round}: ${good.length}/${STREAMS} complete and byte-exact, ${bytes} reply bytes, wall ${wall.toFixed(0)} ms, ` +
        `stream p50 ${percentile(times, 50)?.toFixed(0)} ms, p95 ${percentile(times, 95)?.toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms`,
    );
    for (const r of bad.slice(0, 5)) console.log(`    failed: ${r.why}`);
    afterRound.push(processMemory(pid).rss);
  }
  sampling = false;
  await Promise.all([sampler, activeSampler]);
  await sleep(SETTLE_MS);
  const end = processMemory(pid);
  console.log(`  peak generations at once (/health active): ${peakActive}; peak threads ${peakThreads}`);
  console.log(`  RSS at peak: ${mib(peak)} MiB (VmHWM ${mib(end.hwm)} MiB), ${(peak / start.rss).toFixed(2)}× start`);
  console.log(`  RSS after each round: ${afterRound.map(mib).join(", ")} MiB`);
  console.log(
    `  RSS after the run (${SETTLE_MS} ms settle): ${mib(end.rss)} MiB, ${(end.rss / start.rss).toFixed(2)}× start, ${end.threads} threads`,
  );
} finally {
  await service.stop();
  upstream.stop();
}
if (failed) {
  console.log(`service-load: ${failed} streams failed`);
  process.exit(1);
}
