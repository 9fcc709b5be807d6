// One 30-second spoken turn through `transcribe` from the page of the real application:
// the page converts the audio with its own sample helper, posts it over the bridge and
// waits for the text, as the push-to-talk and hands-free controllers do. Beside it, the
// same audio through `transcribe` called directly in native code and through whisper.cpp's
// command-line program (both from bench/stt/stt_bench on the same turn.wav).
//
// Run by bench/stt/run.sh through scripts/e2e.sh (a display, a user of its own). Needs:
//   QUELVIO_STT_BENCH_WORK   stt_bench's work folder: base-shaped.bin, turn.wav, stt-bench.txt
//   QUELVIO_BRIDGE_SAMPLES_JS the page's sample helper compiled to plain JavaScript
// Prints figures only; the time of a turn is no pass/fail matter.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync, readFileSync, symlinkSync } from "node:fs";
import { spawnSync } from "node:child_process";
import os from "node:os";
import { launchApp, newHome } from "../../tests/e2e/harness/index.mjs";

const WARM_TURNS = 3;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/stt/run.sh`);
  return value;
}

// The 16-bit samples of a mono 16 kHz WAV written by stt_bench (44-byte header).
function wavSamples(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
  assert.equal(bytes.readUInt32LE(24), 16_000);
  return bytes.subarray(44);
}

// The figures stt_bench printed on the line that `pattern` matches, in ms.
function sttFigures(report, pattern) {
  const match = report.match(pattern);
  if (!match) throw new Error(`stt_bench printed nothing like ${pattern}`);
  return match.slice(1).map(Number);
}

// One run of whisper.cpp's command-line program on the turn, with the decoding choices
// of our recogniser (greedy, best-of 1, language detection, no flash attention) and the
// thread count whisper.cpp picks by default, as ours does.
function runCli(cli, model, wav) {
  const threads = String(Math.min(4, os.availableParallelism()));
  const args = ["-m", model, "-f", wav, "-t", threads, "-bs", "1", "-bo", "1", "-l", "auto", "-nfa", "-ng"];
  const start = performance.now();
  const run = spawnSync(cli, args, { encoding: "utf8", maxBuffer: 1 << 24 });
  const wallMs = performance.now() - start;
  if (run.status !== 0) throw new Error(`${cli} failed: ${run.stderr.slice(-2000)}`);
  const reported = (label) => Number(run.stderr.match(new RegExp(`${label}\\s*=\\s*([\\d.]+) ms`))?.[1] ?? NaN);
  return { wallMs, recogniseMs: reported("total time") - reported("load time") };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the page. The helper's source is spliced in (the page has no eval), the turns
// start at once and their figures land in a global that the bench polls, so that a slow
// first turn (the model loads) outlasts no WebDriver call.
function pageScript(helper) {
  return `async (pcmBase64, warmTurns) => {
  ${helper.replaceAll("export ", "")}
  const bytes = Uint8Array.from(atob(pcmBase64), (c) => c.charCodeAt(0));
  const pcm = new Int16Array(bytes.buffer);
  const audio = new Float32Array(pcm.length);
  for (let i = 0; i < pcm.length; i++) audio[i] = pcm[i] / 32768;
  // As the page's bridge posts: a "pending" reply is followed by the answer itself.
  const post = async (name, argsJson) => {
    const reply = await window.webkit.messageHandlers.quelvio.postMessage(name + "\\n" + argsJson);
    return reply.startsWith('{"pending":') ? window.__quelvioAnswers.wait(JSON.parse(reply).pending) : reply;
  };
  // What the page's bridge does for invoke("transcribe", { samples: samplesForBridge(samples) }).
  async function turn() {
    const start = performance.now();
    const answer = JSON.parse(await post("transcribe", JSON.stringify({ samples: samplesForBridge(audio) })));
    const ms = performance.now() - start;
    if (!("ok" in answer)) throw new Error("transcribe answered " + JSON.stringify(answer));
    return { ms, text: answer.ok };
  }
  // The bridge alone, at the same moment: the same conversion and message text with one
  // string after the last sample, which the native side refuses only once it has parsed
  // every number, so everything but the recognition happens.
  async function bridgeOnly(convert) {
    const start = performance.now();
    const json = JSON.stringify({ samples: convert(audio) });
    const answer = JSON.parse(await post("transcribe", json.slice(0, -2) + ',"end"]}'));
    const ms = performance.now() - start;
    if (!("error" in answer)) throw new Error("the spoiled message was taken: " + JSON.stringify(answer));
    return ms;
  }
  const bench = (window.__turnBench = { done: false });
  (async () => {
    const cold = await turn();
    const warm = [], bridge = [], bridgeFull = [];
    for (let i = 0; i < warmTurns; i++) {
      warm.push((await turn()).ms);
      bridge.push(await bridgeOnly(samplesForBridge));
      // As the page sent them before its sample helper: every double digit.
      bridgeFull.push(await bridgeOnly((samples) => Array.from(samples)));
    }
    let start = performance.now();
    const text = JSON.stringify({ samples: samplesForBridge(audio) });
    const jsonMs = performance.now() - start;
    Object.assign(bench, { cold: cold.ms, text: cold.text, warm, bridge, bridgeFull, jsonMs, chars: text.length, samples: audio.length });
  })().then(
    () => (bench.done = true),
    (error) => Object.assign(bench, { done: true, error: String(error?.message ?? error) }),
  );
  return true;
}`;
}

test("a 30-second turn from the page", { timeout: 900_000 }, async (t) => {
  const work = required("QUELVIO_STT_BENCH_WORK");
  const cli = required("QUELVIO_WHISPER_CLI");
  const helper = readFileSync(required("QUELVIO_BRIDGE_SAMPLES_JS"), "utf8");
  const sttReport = readFileSync(path.join(work, "stt-bench.txt"), "utf8");
  const pcm = wavSamples(path.join(work, "turn.wav"));

  // The model is already in the app's data folder, so nothing downloads; an unusable
  // address makes sure.
  const home = await newHome({ t });
  const dataDir = path.join(home.dataHome, "com.quelvio.app");
  mkdirSync(dataDir, { recursive: true });
  symlinkSync(path.resolve(work, "base-shaped.bin"), path.join(dataDir, "ggml-base.bin"));
  const app = await launchApp({ t, home, env: { QUELVIO_STT_MODEL_URL: "http://127.0.0.1:9/not-used" } });

  assert.equal(await app.evaluate(pageScript(helper), pcm.toString("base64"), WARM_TURNS), true);
  let page;
  try {
    page = await app.waitForPage(() => window.__turnBench.done && window.__turnBench, {
      timeoutMs: 600_000,
      what: "the turns",
    });
  } catch (error) {
    console.log(`the application's output:\n${app.log().slice(-4000)}`);
    throw error;
  }
  assert.equal(page.error, undefined, page.error);
  assert.equal(page.samples, 480_000);

  await app.close();

  // Their program right after, on the same audio and model.
  const cliRuns = [0, 1].map(() => runCli(cli, path.join(work, "base-shaped.bin"), path.join(work, "turn.wav")));
  const cliWall = median(cliRuns.map((r) => r.wallMs));
  const cliRecogniseNow = median(cliRuns.map((r) => r.recogniseMs));

  const warm = median(page.warm);
  const bridge = median(page.bridge);
  const bridgeFull = median(page.bridgeFull);
  const native = warm - bridge;
  const [direct] = sttFigures(sttReport, /transcribe\(\) called directly[^:]*:\s*([\d.]+) ms/);
  const [dispatched] = sttFigures(sttReport, /later turns[^:]*:\s*([\d.]+) ms/);
  const [cliBefore, cliLoad, cliTotal] = sttFigures(sttReport, /theirs, whole program[^:]*:\s*([\d.]+) ms \(load ([\d.]+), total ([\d.]+)/);
  const cliRecognise = cliTotal - cliLoad;
  const lines = [
    `one 30 s turn from the page of ${process.env.QUELVIO_BINARY} (480,000 samples, model ${work}/base-shaped.bin)`,
    `  text: ${page.text}`,
    `  message text ${(page.chars / 1e6).toFixed(2)} MB; conversion + JSON.stringify alone ${page.jsonMs.toFixed(1)} ms`,
    `  page turn, first (model loads):        ${page.cold.toFixed(1).padStart(8)} ms`,
    `  page turn, later (median of ${page.warm.length}):        ${warm.toFixed(1).padStart(8)} ms  [${page.warm.map((ms) => ms.toFixed(0)).join(", ")}]`,
    `  bridge alone, same moments (median of ${page.bridge.length}): ${bridge.toFixed(1).padStart(8)} ms  [${page.bridge.map((ms) => ms.toFixed(0)).join(", ")}]`,
    `    with Array.from's numbers instead (as before): ${bridgeFull.toFixed(1)} ms  [${page.bridgeFull.map((ms) => ms.toFixed(0)).join(", ")}]`,
    `  native work of a later turn (page turn - bridge alone): ${native.toFixed(1)} ms`,
    `  their whole program, right after (median of ${cliRuns.length}): ${cliWall.toFixed(1).padStart(8)} ms  (recognition without load ${cliRecogniseNow.toFixed(1)} ms)`,
    `  ratio first page turn / their whole program:  ${(page.cold / cliWall).toFixed(2)}`,
    `  ratio later page turn / their recognition:    ${(warm / cliRecogniseNow).toFixed(2)}`,
    `  bridge share of a later turn (bridge alone / page turn): ${((100 * bridge) / warm).toFixed(1)} %  (goal: at most 5 %)`,
    `    with Array.from's numbers (as before): ${((100 * bridgeFull) / (warm - bridge + bridgeFull)).toFixed(1)} %`,
    `  stt_bench's run before this (another moment of a shared machine): transcribe() directly ${direct.toFixed(1)} ms, through the Dispatcher ${dispatched.toFixed(1)} ms, their whole program ${cliBefore.toFixed(1)} ms (recognition ${cliRecognise.toFixed(1)} ms)`,
  ];
  console.log(lines.join("\n"));
});
