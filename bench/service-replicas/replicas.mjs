// 50 concurrent /chat streams through nginx (the shipped site, TLS) and two replicas of the
// service, against the same streams sent to one replica directly; the fake upstream in a
// process of its own answers both. Prints, per round and as medians over the rounds, the
// throughput (reply bytes per second of wall time) and the 95th percentile of the time to
// a stream's first piece, and their ratios (front / direct). Every stream must be whole and
// byte-exact, else the run exits 1.
//
//   node bench/service-replicas/replicas.mjs [--streams 50] [--rounds 6] [--pause-ms 3]

import { startNginxFront } from "../../tests/fixtures/nginx-front.mjs";
import { chatRound, chatStream, percentile, summarise } from "../../tests/service/chat-load.mjs";
import { startService, waitReady, TEST_TOKEN } from "../../tests/service/harness.mjs";
import { option } from "../common/process.mjs";
import { startUpstream, upstreamArgs } from "../common/upstream.mjs";

const STREAMS = option("--streams", 50);
const ROUNDS = option("--rounds", 6);
const PAUSE_MS = option("--pause-ms", 3);
const ROUND_LIMIT_MS = 60_000;
// The site lets one client address have 16 requests under way: the streams come from
// several loopback addresses, the same ones in both set-ups.
const ADDRESSES = Array.from({ length: Math.ceil(STREAMS / 12) }, (_, i) => `127.0.0.${20 + i}`);

const median = (values) => percentile(values, 50);

const upstream = await startUpstream(PAUSE_MS);
const started = [];
const replica = async (extra) => {
  const service = await startService({
    args: [...upstreamArgs(upstream.url), "--connections-per-client", String(STREAMS + 8), ...extra],
  });
  started.push(service);
  await waitReady(service.url);
  return service;
};
let front;
let failed = 0;
try {
  const direct = await replica([]);
  const behind = [await replica(["--trusted-proxy", "127.0.0.1"]), await replica(["--trusted-proxy", "127.0.0.1"])];
  front = await startNginxFront({ replicas: behind.map((service) => new URL(service.url).host) });
  const setups = {
    direct: { url: direct.url, ca: undefined },
    front: { url: front.url, ca: front.ca },
  };
  for (const [name, { url, ca }] of Object.entries(setups)) {
    for (let i = 0; i < 2; i++) {
      const warm = await chatStream(url, `warm-up ${i}`, { token: TEST_TOKEN, ca, signal: AbortSignal.timeout(ROUND_LIMIT_MS) });
      if (!warm.ok) throw new Error(`${name}: the warm-up stream failed: ${warm.why}`);
    }
  }
  console.log(
    `service-replicas: ${STREAMS} concurrent /chat streams × ${ROUNDS} rounds, fake upstream pausing ${PAUSE_MS} ms between writes; ` +
      `front = nginx (TLS, shipped site) + 2 replicas, direct = 1 replica over plain HTTP; ${ADDRESSES.length} client addresses`,
  );
  const figures = { direct: [], front: [] };
  for (let round = 1; round <= ROUNDS; round++) {
    // Each set-up first in every other round, so that a drifting machine favours neither.
    const order = round % 2 ? ["direct", "front"] : ["front", "direct"];
    for (const name of order) {
      const { url, ca } = setups[name];
      const results = await chatRound(url, {
        streams: STREAMS,
        label: `round ${round}`, // the same texts, so the same replies, in both set-ups
        token: TEST_TOKEN,
        ca,
        localAddresses: ADDRESSES,
        signal: AbortSignal.timeout(ROUND_LIMIT_MS),
      });
      const summary = summarise(results);
      failed += summary.bad.length;
      const throughput = summary.bytes / (summary.wallMs / 1000);
      figures[name].push({ throughput, firstPieceP95: summary.firstPieceP95Ms, wallMs: summary.wallMs });
      console.log(
        `  round ${round} ${name.padEnd(6)}: ${summary.good}/${STREAMS} byte-exact, wall ${summary.wallMs.toFixed(0)} ms, ` +
          `${(STREAMS / (summary.wallMs / 1000)).toFixed(1)} streams/s, ${(throughput / 1024).toFixed(2)} KiB/s of replies, first piece p95 ${summary.firstPieceP95Ms?.toFixed(0)} ms, ` +
          `stream p95 ${summary.p95Ms?.toFixed(0)} ms`,
      );
      for (const r of summary.bad.slice(0, 5)) console.log(`    failed: ${r.why}`);
    }
  }
  const of = (name, field) => median(figures[name].map((f) => f[field]));
  const ratios = figures.front.map((f, i) => ({
    throughput: f.throughput / figures.direct[i].throughput,
    firstPieceP95: f.firstPieceP95 / figures.direct[i].firstPieceP95,
  }));
  console.log(
    `  medians: throughput direct ${(of("direct", "throughput") / 1024).toFixed(2)} KiB/s, front ${(of("front", "throughput") / 1024).toFixed(2)} KiB/s; ` +
      `first piece p95 direct ${of("direct", "firstPieceP95").toFixed(0)} ms, front ${of("front", "firstPieceP95").toFixed(0)} ms`,
  );
  console.log(
    `  front / direct (median of the rounds' ratios): throughput ${median(ratios.map((r) => r.throughput)).toFixed(2)}, ` +
      `first piece p95 ${median(ratios.map((r) => r.firstPieceP95)).toFixed(2)}`,
  );
} finally {
  await front?.stop();
  await Promise.all(started.map((service) => service.stop()));
  upstream.stop();
}
if (failed) {
  console.log(`service-replicas: ${failed} streams failed`);
  process.exit(1);
}
