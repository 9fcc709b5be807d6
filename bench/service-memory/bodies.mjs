// The service's resident memory around floods of large chunked bodies sent to /chat, each
// client from a loopback address of its own (127.0.1.N), all at once:
//   1. without a valid access token: refused (401) before the body is read;
//   2. with one: refused (413) once the body passes 1 MiB; twice, to show what stays.
// Each client writes its body as fast as the service takes it and stops at the answer;
// what it got onto the wire by then is printed beside the memory. The service's own log
// says how each request was answered (a client still writing when the connection closes
// may never read its answer).
//
//   node bench/service-memory/bodies.mjs [--clients 64] [--body-mib 64]
// Exits 1 when the service did not answer every request as expected, or when the
// unauthenticated flood leaves it more than GROWTH_LIMIT_MIB larger than before.

import net from "node:net";
import { startService, waitReady, TEST_TOKEN } from "../../tests/service/harness.mjs";
import { option, processMemory } from "../common/process.mjs";

const CLIENTS = option("--clients", 64);
const BODY_MIB = option("--body-mib", 64);
const MIB = 1024 * 1024;
const SETTLE_MS = 1500;
const SAMPLE_MS = 20;
const GROWTH_LIMIT_MIB = 8;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const mib = (kib) => (kib / 1024).toFixed(1);

/** One client: the head, then 1 MiB chunks until the body is whole or the service answers. */
function sendBody(port, from, authorization) {
  const head =
    `POST /chat HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: quelvio-app://app\r\n` +
    `Authorization: ${authorization}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`;
  const chunk = Buffer.concat([Buffer.from(`${MIB.toString(16)}\r\n`), Buffer.alloc(MIB, 0x20), Buffer.from("\r\n")]);
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port, localAddress: from });
    let answer = "";
    let closed = false;
    socket.setEncoding("latin1");
    socket.on("data", (text) => (answer += text));
    socket.on("error", () => {});
    socket.on("close", () => {
      closed = true;
      resolve({ status: Number(/^HTTP\/1\.1 (\d{3})/.exec(answer)?.[1] ?? 0), sent: socket.bytesWritten });
    });
    socket.on("connect", async () => {
      socket.write(head);
      for (let i = 0; i < BODY_MIB && !closed && answer === ""; i++) {
        if (!socket.write(chunk)) {
          await new Promise((next) => {
            const go = () => {
              for (const event of ["drain", "close", "data"]) socket.off(event, go);
              next();
            };
            for (const event of ["drain", "close", "data"]) socket.on(event, go);
          });
        }
      }
      if (!closed && answer === "") socket.write("0\r\n\r\n");
    });
  });
}

async function flood(service, what, authorization, expected) {
  const pid = service.process.pid;
  const logged = () =>
    service
      .stderr()
      .split("\n")
      .filter((line) => line.startsWith(`POST /chat ${expected} `)).length;
  const loggedBefore = logged();
  const before = processMemory(pid);
  let peak = before.rss;
  const sampler = setInterval(() => (peak = Math.max(peak, processMemory(pid).rss)), SAMPLE_MS);
  const started = performance.now();
  const port = Number(new URL(service.url).port);
  const answers = await Promise.all(Array.from({ length: CLIENTS }, (_, i) => sendBody(port, `127.0.1.${i + 1}`, authorization)));
  const ms = performance.now() - started;
  clearInterval(sampler);
  await sleep(SETTLE_MS);
  const after = processMemory(pid);
  const statuses = {};
  for (const { status } of answers) {
    const key = status === 0 ? "none read" : status;
    statuses[key] = (statuses[key] ?? 0) + 1;
  }
  const answered = logged() - loggedBefore;
  const sent = answers.map((a) => a.sent / MIB).sort((a, b) => a - b);
  console.log(
    `  ${what}: ${CLIENTS} × ${BODY_MIB} MiB chunked, over in ${ms.toFixed(0)} ms; ` +
      `the service answered ${answered} with ${expected}; the clients read ${JSON.stringify(statuses)}`,
  );
  console.log(
    `    on the wire before the answer, per client: median ${sent[sent.length >> 1].toFixed(2)} MiB, ` +
      `max ${sent[sent.length - 1].toFixed(2)} MiB (the kernel's socket buffers included)`,
  );
  console.log(
    `    RSS before ${mib(before.rss)} MiB, peak ${mib(peak)} MiB, after ${mib(after.rss)} MiB ` +
      `(${SETTLE_MS} ms settle): ${(after.rss - before.rss >= 0 ? "+" : "") + mib(after.rss - before.rss)} MiB, ` +
      `${after.threads} threads`,
  );
  const wrong = CLIENTS - answered + answers.filter((a) => a.status !== 0 && a.status !== expected).length;
  return { wrong, growth: (after.rss - before.rss) / 1024 };
}

const service = await startService({
  args: ["--backend", "openai", "--openai-url", "http://127.0.0.1:9/v1", "--openai-model", "none"],
});
let failed = false;
try {
  await waitReady(service.url);
  // One refused and one answered request first, so that the figures start from a service
  // that has served.
  await fetch(`${service.url}/health`);
  await fetch(`${service.url}/chat`, { method: "POST", headers: { authorization: "Bearer wrong" }, body: "{}" });
  await sleep(SETTLE_MS); // its log line too
  console.log(`service-memory: ${CLIENTS} clients, each from its own address, send ${BODY_MIB} MiB chunked bodies`);
  const start = processMemory(service.process.pid);
  console.log(`  RSS at start: ${mib(start.rss)} MiB, ${start.threads} threads`);

  const refused = await flood(service, "without an access token", "Bearer wrong", 401);
  if (refused.wrong > 0) {
    console.log(`  FAILED: ${refused.wrong} answers were not 401`);
    failed = true;
  }
  if (refused.growth > GROWTH_LIMIT_MIB) {
    console.log(`  FAILED: the service grew by ${refused.growth.toFixed(1)} MiB (limit ${GROWTH_LIMIT_MIB})`);
    failed = true;
  }
  for (const round of ["with an access token", "with an access token, again"]) {
    const limited = await flood(service, round, `Bearer ${TEST_TOKEN}`, 413);
    if (limited.wrong > 0) {
      console.log(`  FAILED: ${limited.wrong} answers were not 413`);
      failed = true;
    }
  }
} finally {
  await service.stop();
}
process.exit(failed ? 1 : 0);
