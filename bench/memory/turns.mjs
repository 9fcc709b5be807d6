// The application's resident memory (VmRSS of its own process, the web view's processes
// apart) right after start, then after each of 20 push-to-talk turns of 30 s: each turn
// is what the push-to-talk control sends once recording stops, 30 s of 16 kHz samples
// through the page's sample helper to `transcribe` over the bridge, and waits for the
// text. The turns follow each other at once (a learner would record 30 s in between;
// QUELVIO_MEMORY_PAUSE_MS=30000 waits that long). Prints figures only.
//
// The web view keeps each message's text in a script heap of its own in this process
// until that heap is collected, or dropped after some 10 s without messages: the figures
// after each turn rise in steps of about one message and fall back; the figure some
// seconds after the last turn shows what stays.
//
// Run by bench/memory/run.sh. Needs QUELVIO_MEMORY_MODEL (a speech model file) and
// QUELVIO_BRIDGE_SAMPLES_JS (the page's sample helper compiled to plain JavaScript).
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { launchApp, newHome, sleep } from "../../tests/e2e/harness/index.mjs";

const TURNS = 20;
const SECONDS = 30;
const GOAL_MB = 30;
const PAUSE_MS = Number(process.env.QUELVIO_MEMORY_PAUSE_MS ?? 0);
const SETTLE_MS = 15_000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/memory/run.sh`);
  return value;
}

/** kB figures of /proc/<pid>/status. */
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? NaN);
  return { rss: field("VmRSS"), hwm: field("VmHWM") };
}

const mb = (kb) => (kb / 1024).toFixed(1);

// Runs in the page: one turn, as the push-to-talk control sends it, with a tone of
// `seconds` (the recogniser's input length is what counts, not its words).
function turnScript(helper) {
  return `async (seconds) => {
  ${helper.replaceAll("export ", "")}
  const audio = new Float32Array(16000 * seconds);
  for (let i = 0; i < audio.length; i++) audio[i] = 0.3 * Math.sin((2 * Math.PI * 220 * i) / 16000) * (1 + 0.5 * Math.sin(i / 4000));
  const message = "transcribe\\n" + JSON.stringify({ samples: samplesForBridge(audio) });
  const reply = await window.webkit.messageHandlers.quelvio.postMessage(message);
  const answer = JSON.parse(reply.startsWith('{"pending":') ? await window.__quelvioAnswers.wait(JSON.parse(reply).pending) : reply);
  if (!("ok" in answer)) throw new Error("transcribe answered " + JSON.stringify(answer));
  return { chars: message.length, text: answer.ok };
}`;
}

test(`resident memory over ${TURNS} push-to-talk turns of ${SECONDS} s`, { timeout: 1_800_000 }, async (t) => {
  const model = required("QUELVIO_MEMORY_MODEL");
  const helper = readFileSync(required("QUELVIO_BRIDGE_SAMPLES_JS"), "utf8");
  const home = await newHome({ t });
  const dataDir = path.join(home.dataHome, "com.quelvio.app");
  mkdirSync(dataDir, { recursive: true });
  copyFileSync(model, path.join(dataDir, "ggml-base.bin"));
  const app = await launchApp({ t, home, env: { QUELVIO_STT_MODEL_URL: "http://127.0.0.1:9/not-used" } });
  await app.waitForElement("#composer-input", { timeoutMs: 30_000 });
  await sleep(3000);
  const start = memory(app.pid);

  const script = turnScript(helper);
  const after = [];
  let chars = 0;
  for (let turn = 1; turn <= TURNS; turn++) {
    if (turn > 1 && PAUSE_MS > 0) await sleep(PAUSE_MS);
    const result = await app.evaluate(script, SECONDS);
    chars = result.chars;
    after.push(memory(app.pid));
  }
  await sleep(SETTLE_MS);
  const settled = memory(app.pid);
  assert.ok(app.running());

  const last = after.at(-1);
  const laterHalf = after.slice(TURNS / 2).map((m) => m.rss);
  const lines = [
    `resident memory of ${process.env.QUELVIO_BINARY} (its own process; model ${model})`,
    `  one turn: ${SECONDS} s of 16 kHz samples, message text ${(chars / 1e6).toFixed(2)} MB; ${PAUSE_MS / 1000} s between turns`,
    `  after start:              ${mb(start.rss).padStart(7)} MB`,
    `  after turn 1:             ${mb(after[0].rss).padStart(7)} MB`,
    `  after turn ${TURNS}:            ${mb(last.rss).padStart(7)} MB  (peak during the run ${mb(last.hwm)} MB)`,
    `  ${SETTLE_MS / 1000} s after the last turn: ${mb(settled.rss).padStart(7)} MB`,
    `  turns ${TURNS / 2 + 1}-${TURNS}, lowest to highest: ${mb(Math.min(...laterHalf))} to ${mb(Math.max(...laterHalf))} MB`,
    `  after every turn (MB):    ${after.map((m) => mb(m.rss)).join(", ")}`,
    `  growth, turn ${TURNS} - start:   ${mb(last.rss - start.rss)} MB  (goal: within ${GOAL_MB} MB)`,
    `  growth, ${SETTLE_MS / 1000} s later - start: ${mb(settled.rss - start.rss)} MB`,
    `  growth, turn ${TURNS} - turn 1:  ${mb(last.rss - after[0].rss)} MB`,
  ];
  console.log(lines.join("\n"));
});
