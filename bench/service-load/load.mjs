// 50 concurrent /chat streams through quelvio-service's `openai` backend against the fake
// upstream (tests/fixtures/fake-openai.mjs, in a process of its own), each with its own
// multi-piece reply cut at odd places. Every stream must arrive complete and byte-exact;
// the service's resident memory is printed at start, at its peak and after the run.
//
//   node bench/service-load/load.mjs [--streams 50] [--rounds 3] [--pause-ms 3]
// Exits 1 when a stream is incomplete or differs. Bounded: each round ends within
// ROUND_LIMIT_MS, whatever the upstream does.

import { startService, waitReady, TEST_TOKEN } from "../../tests/service/harness.mjs";
import { chatRound, chatStream, summarise } from "../../tests/service/chat-load.mjs";
import { option, processMemory } from "../common/process.mjs";
import { startUpstream, upstreamArgs } from "../common/upstream.mjs";

const STREAMS = option("--streams", 50);
const ROUNDS = option("--rounds", 3);
const PAUSE_MS = option("--pause-ms", 3);
const ROUND_LIMIT_MS = 60_000;
const SETTLE_MS = 1500;
const SAMPLE_MS = 20;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const mib = (kib) => (kib / 1024).toFixed(1);

const upstream = await startUpstream(PAUSE_MS);
const service = await startService({
  args: [
    ...upstreamArgs(upstream.url),
    // Every stream comes from this one address, which the service otherwise holds to 16.
    "--connections-per-client",
    String(Math.max(16, STREAMS + 8)),
  ],
});
let failed = 0;
try {
  await waitReady(service.url);
  const pid = service.process.pid;
  const warm = await chatStream(service.url, "warm-up", { token: TEST_TOKEN, signal: AbortSignal.timeout(ROUND_LIMIT_MS) });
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
    const results = await chatRound(service.url, {
      streams: STREAMS,
      label: `load round ${round}`,
      token: TEST_TOKEN,
      signal: AbortSignal.timeout(ROUND_LIMIT_MS),
    });
    const { good, bad, bytes, wallMs, p50Ms, p95Ms, maxMs } = summarise(results);
    failed += bad.length;
    console.log(
      `  round ${round}: ${good}/${STREAMS} complete and byte-exact, ${bytes} reply bytes, wall ${wallMs.toFixed(0)} ms, ` +
        `stream p50 ${p50Ms?.toFixed(0)} ms, p95 ${p95Ms?.toFixed(0)} ms, max ${maxMs.toFixed(0)} ms`,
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
