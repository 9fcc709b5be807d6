// One spoken reply of about 10 seconds from the page of the real application: the page
// asks `synthesize` over the bridge as its speech player does, reads the answer text and
// turns the samples into an audio buffer. Beside it, generation alone on the same text
// (from tts_bench's report), and a published CPU real-time factor of the full Kokoro
// model (bench/tts/README.md), since only the tiny model runs here.
//
// Run by bench/tts/run.sh through scripts/e2e.sh. Needs:
//   QUELVIO_TTS_BENCH_WORK   tts_bench's work folder: the model folder path in model-dir.txt,
//                            the text in text.txt and the report in tts-bench.txt
// Prints figures only.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync, readFileSync, symlinkSync } from "node:fs";
import { launchApp, newHome } from "../../tests/e2e/harness/index.mjs";

const RUNS = 7;
// Kokoro-82M through ONNX Runtime on a 4-vCPU AMD EPYC 7763: mean real-time factor 0.509
// (README.md cites it). Generation takes that many seconds per second of audio.
const PUBLISHED_RTF = 0.509;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/tts/run.sh`);
  return value;
}

function figure(report, pattern) {
  const match = report.match(pattern);
  if (!match) throw new Error(`tts_bench printed nothing like ${pattern}`);
  return Number(match[1]);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the page; its figures land in a global the bench polls.
const pageScript = `async (text, runs) => {
  const post = async (name, argsJson) => {
    const reply = await window.webkit.messageHandlers.quelvio.postMessage(name + "\\n" + argsJson);
    return reply.startsWith('{"pending":') ? window.__quelvioAnswers.wait(JSON.parse(reply).pending) : reply;
  };
  const ctx = new AudioContext();
  // What the speech player does with one reply: ask, read the answer, make the buffer.
  async function once() {
    const start = performance.now();
    const answerText = await post("synthesize", JSON.stringify({ text, sid: 1 }));
    const answered = performance.now();
    const answer = JSON.parse(answerText);
    if (!("ok" in answer)) throw new Error("synthesize answered " + answerText.slice(0, 300));
    const { samples, sample_rate } = answer.ok;
    const parsed = performance.now();
    const buffer = ctx.createBuffer(1, samples.length, sample_rate);
    buffer.copyToChannel(Float32Array.from(samples), 0);
    const done = performance.now();
    return { round: answered - start, parse: parsed - answered, buffer: done - parsed, total: done - start,
             samples: samples.length, rate: sample_rate, chars: answerText.length };
  }
  const bench = (window.__ttsBench = { done: false });
  (async () => {
    const cold = await once();
    const warm = [];
    for (let i = 0; i < runs; i++) warm.push(await once());
    Object.assign(bench, { cold, warm });
  })().then(
    () => (bench.done = true),
    (error) => Object.assign(bench, { done: true, error: String(error?.message ?? error) }),
  );
  return true;
}`;

test("a 10-second reply spoken from the page", { timeout: 900_000 }, async (t) => {
  const work = required("QUELVIO_TTS_BENCH_WORK");
  const modelDir = readFileSync(path.join(work, "model-dir.txt"), "utf8").trim();
  const text = readFileSync(path.join(work, "text.txt"), "utf8").trim();
  const report = readFileSync(path.join(work, "tts-bench.txt"), "utf8");

  const home = await newHome({ t });
  const dataDir = path.join(home.dataHome, "com.quelvio.app");
  mkdirSync(dataDir, { recursive: true });
  symlinkSync(modelDir, path.join(dataDir, "kokoro-en-v0_19"));
  const app = await launchApp({
    t,
    home,
    env: { QUELVIO_TTS_MODEL_URL: "http://127.0.0.1:9/not-used", QUELVIO_SERVICE_URL: "http://127.0.0.1:9" },
  });
  assert.equal(await app.evaluate(pageScript, text, RUNS), true);
  let page;
  try {
    page = await app.waitForPage(() => window.__ttsBench.done && window.__ttsBench, {
      timeoutMs: 600_000,
      what: "the replies",
    });
  } catch (error) {
    console.log(`the application's output:\n${app.log().slice(-4000)}`);
    throw error;
  }
  assert.equal(page.error, undefined, page.error);
  await app.close();

  const seconds = page.cold.samples / page.cold.rate;
  const pick = (key) => median(page.warm.map((run) => run[key]));
  const total = pick("total");
  const generation = figure(report, /generation alone[^:]*:\s*([\d.]+) ms/);
  const added = total - generation;
  const publishedGeneration = PUBLISHED_RTF * 1000 * seconds;
  const lines = [
    `one reply of ${seconds.toFixed(2)} s (${page.cold.samples} samples at ${page.cold.rate} Hz) from the page of ${process.env.QUELVIO_BINARY}`,
    `  model ${modelDir}; answer text ${(page.cold.chars / 1e6).toFixed(2)} MB`,
    `  first reply (engine created): ${page.cold.total.toFixed(1)} ms`,
    `  later replies (median of ${page.warm.length}): ${total.toFixed(1)} ms = ask and answer ${pick("round").toFixed(1)} + JSON.parse ${pick("parse").toFixed(1)} + audio buffer ${pick("buffer").toFixed(1)}`,
    `  generation alone (tts_bench, synthesize() directly): ${generation.toFixed(1)} ms`,
    `  added by the bridge and the page: ${added.toFixed(1)} ms = ${(added / seconds).toFixed(1)} ms per second of audio`,
    `  ratio to this model's generation: ${(added / generation).toFixed(2)} (the tiny model generates almost nothing)`,
    `  ratio to the full model's published generation time (RTF ${PUBLISHED_RTF}: ${publishedGeneration.toFixed(0)} ms for this reply): ${(added / publishedGeneration).toFixed(3)}`,
  ];
  console.log(lines.join("\n"));
});
