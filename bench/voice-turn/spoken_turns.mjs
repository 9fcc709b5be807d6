// A spoken conversation in the real application, timed turn by turn: hands-free switched
// on with the real pointer, learner sentences spoken by espeak-ng into a PulseAudio pipe
// source, the partner on this computer (quelvio-service on the conversation model the
// benchmark made), the base-shaped speech model and the tiny voice model. For each turn:
// from the end of the learner's speech in the input (the write that carried its last
// spoken sample) to the first reply sample handed to the audio output
// (AudioBufferSourceNode.start, watched from the page), and the stages between.
//
// Run by bench/voice-turn/run.sh through scripts/e2e.sh. Needs:
//   QUELVIO_VOICE_BENCH_STT_MODEL    the base-shaped speech model
//   QUELVIO_VOICE_BENCH_VOICE_DIR    a kokoro-en-v0_19 folder (the tiny voice model)
//   QUELVIO_VOICE_BENCH_LLM_MODEL    the conversation model
//   QUELVIO_VOICE_BENCH_SPEAK_AS_ARRIVES  on | off ("Speak as the reply arrives")
//   QUELVIO_VOICE_BENCH_OUT          where the figures go (JSON)
// Prints figures only; no time is a pass/fail matter.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { launchApp, newHome, sleep, waitFor } from "../../tests/e2e/harness/index.mjs";
import { speech, startMicrophone } from "./microphone.mjs";
import { eventsSince, installProbe } from "./page_probe.mjs";
import { turnFigures } from "./stages.mjs";

// Fixed learner turns of 15 to 25 words, with a learner's mistakes.
const SENTENCES = [
  "Yesterday I goed to the market with my sister and we buyed fresh vegetables, some bread and a big piece of cheese.",
  "After that we walked along the river for almost one hour because the weather was very nice and warm.",
  "I think I want to visit London next summer, but the tickets is quite expensive for me at the moment.",
  "My teacher says I should practise speaking every day, so I try to talk with you in the evening after work.",
  "Do you have any advice for remembering new words? I always forget them a few days after I learn them.",
];

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/voice-turn/run.sh`);
  return value;
}

function health(baseUrl) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(`${baseUrl}/health`, { agent: false }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => {
        try {
          resolve(JSON.parse(text));
        } catch (error) {
          reject(error);
        }
      });
    });
    req.on("error", reject);
    req.end();
  });
}

/** The application's session (and the service it starts) gets this benchmark's priority. */
function sharePriority(pid) {
  try {
    const nice = /nice (-?\d+)/.exec(readFileSync("/proc/self/autogroup", "utf8"))?.[1];
    if (nice !== undefined) writeFileSync(`/proc/${pid}/autogroup`, nice);
  } catch {
    // no autogroups here, or not allowed: the figures then carry the machine's load
  }
}

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

/** Stores the settings and the seen welcome in the application's store; the reloaded page starts with them. */
async function seedSettings(app, settings) {
  const ops = [
    { key: "quelvio.welcome.seen", value: "1" },
    { key: "quelvio.settings", value: JSON.stringify(settings) },
  ];
  assert.deepEqual(await app.invokeNative("store_write", { ops }), { ok: null });
  await app.execute("window.__benchBeforeReload = true; setTimeout(() => location.reload(), 0);");
  await app.waitForPage(() => !window.__benchBeforeReload && document.getElementById("hands-free-button") !== null, {
    timeoutMs: 30_000,
    what: "the reloaded page",
  });
}

/** What the settings dialog shows for "Speak as the reply arrives": true, false, or null when it has no such box. */
async function settingShown(app) {
  await app.click("#settings-button");
  await app.waitForElement("#dialog-settings", { timeoutMs: 15_000 });
  const checked = await app.evaluate(() => document.getElementById("settings-speak-as-arrives")?.checked ?? null);
  await app.click("#dialog-settings .modal-close");
  await app.waitForPage(() => document.getElementById("dialog-settings") === null, { what: "the dialog to close" });
  return checked;
}

/** Waits until the turn has ended everywhere: reply done, speech played, service idle, listening again. */
async function settled(app, baseUrl, since) {
  let quietSince = null;
  let last = null;
  try {
    await app.waitFor(
      async () => {
        const events = await app.evaluate(eventsSince, since);
        const answered = new Set(events.filter((e) => e.kind === "answer").map((e) => e.own));
        last = {
          clipsPlaying: events.filter((e) => e.kind === "clip" && e.endedAt === null).length,
          speechAsked: events.filter((e) => e.kind === "post" && e.name === "synthesize" && !answered.has(e.own)).length,
          label: await app.evaluate(() => document.getElementById("hands-free-button")?.textContent ?? null),
          streaming: await app.evaluate(() => document.querySelector(".caret") !== null),
          serviceActive: (await health(baseUrl)).active,
        };
        const quiet =
          last.label === "● Listening — Stop" && !last.streaming && last.serviceActive === 0 && !last.clipsPlaying && !last.speechAsked;
        if (!quiet) {
          quietSince = null;
          return false;
        }
        quietSince ??= Date.now();
        return Date.now() - quietSince >= 1000;
      },
      { timeoutMs: 300_000, intervalMs: 250, what: "the turn to settle (reply spoken, service idle, listening)" },
    );
  } catch (error) {
    error.message += ` (last seen: ${JSON.stringify(last)})`;
    throw error;
  }
}

test("a spoken conversation, end of speech to the first reply sample", { timeout: 1_700_000 }, async (t) => {
  const sttModel = required("QUELVIO_VOICE_BENCH_STT_MODEL");
  const voiceDir = required("QUELVIO_VOICE_BENCH_VOICE_DIR");
  const llmModel = required("QUELVIO_VOICE_BENCH_LLM_MODEL");
  const speakAsArrives = required("QUELVIO_VOICE_BENCH_SPEAK_AS_ARRIVES") === "on";
  const out = required("QUELVIO_VOICE_BENCH_OUT");

  const home = await newHome({ t });
  const microphone = await startMicrophone(t, home);
  const data = path.join(home.dataHome, "com.quelvio.app");
  mkdirSync(data, { recursive: true });
  symlinkSync(path.resolve(sttModel), path.join(data, "ggml-base.bin"));
  symlinkSync(path.resolve(voiceDir), path.join(data, "kokoro-en-v0_19"));
  symlinkSync(path.resolve(llmModel), path.join(data, "conversation-model.gguf"));
  const unusable = "http://127.0.0.1:9/not-used";
  const app = await launchApp({
    t,
    home,
    env: {
      ...microphone.env,
      QUELVIO_STT_MODEL_URL: unusable,
      QUELVIO_TTS_MODEL_URL: unusable,
      QUELVIO_LLM_MODEL_URL: unusable,
    },
  });
  sharePriority(app.pid);
  await seedSettings(app, { partner: "local", speakAsReplyArrives: speakAsArrives });
  const shown = await settingShown(app);

  // The partner ready to talk (service started, model loaded), as the page prepares it.
  const partner = await app.invokeNative("prepare_partner", {});
  assert.ok(partner.ok, JSON.stringify(partner));
  const { baseUrl } = partner.ok;
  await waitFor(async () => (await health(baseUrl)).active === 0, { timeoutMs: 300_000, what: "the service to be idle" });

  const wrapped = await app.evaluate(installProbe);
  assert.deepEqual(wrapped, { bridge: true, answers: true, fetch: true, audio: true, page: true });

  await app.click("#hands-free-button");
  await app.waitForPage(() => document.getElementById("hands-free-button").textContent === "● Listening — Stop", {
    timeoutMs: 120_000,
    what: "hands-free to listen",
  });
  // The first capture takes a few seconds to run through to the page after the button
  // says it listens; a learner would not start speaking at once either.
  await sleep(5000);

  const turns = [];
  const report = {
    speakAsReplyArrives: speakAsArrives,
    settingShownInDialog: shown,
    startedAt: new Date().toISOString(),
    loadAtStart: loadAverage(),
    binary: process.env.QUELVIO_BINARY,
    models: { stt: sttModel, voice: voiceDir, llm: llmModel },
    turns,
  };
  // Whatever was measured is written even when a later turn fails.
  const save = () => writeFileSync(out, JSON.stringify(report, null, 2));
  t.after(save);
  for (let i = 0; i < SENTENCES.length; i++) {
    const samples = speech(SENTENCES[i]);
    const since = (await app.evaluate(() => window.__voiceBench.events.length)) ?? 0;
    const before = await health(baseUrl);
    const load = loadAverage();
    const startedAt = Date.now();
    const spoken = await microphone.say(samples);
    let unsettled = null;
    try {
      await app.waitFor(
        async () => {
          const seen = await app.evaluate(eventsSince, since);
          return turnFigures(seen, { startedAt, ...spoken }).complete;
        },
        { timeoutMs: 300_000, intervalMs: 250, what: `turn ${i + 1}'s first reply sample` },
      );
    } catch (error) {
      report.failedTurn = { turn: i + 1, events: await app.evaluate(eventsSince, since).catch(() => null) };
      error.message += `\n--- the application's last output ---\n${app.log().slice(-6000)}`;
      throw error;
    }
    try {
      await settled(app, baseUrl, since);
    } catch (error) {
      error.message += `\n--- the application's last output ---\n${app.log().slice(-6000)}`;
      unsettled = error;
    }
    const events = await app.evaluate(eventsSince, since);
    const after = await health(baseUrl);
    const figures = turnFigures(events, { startedAt, ...spoken });
    const learner = await app.evaluate(
      () => [...document.querySelectorAll("[data-testid=bubble][data-role=user]")].at(-1)?.textContent ?? null,
    );
    const turn = {
      turn: i + 1,
      sentence: SENTENCES[i],
      heard: learner,
      speechSeconds: spoken.seconds,
      // Should be 0: the application records while the learner speaks.
      droppedSpeechMs: spoken.droppedMs,
      // Should be 0: the pipe took the last spoken sample when it was due.
      pipeLagMs: spoken.spokenMadeAt === null ? null : spoken.spokenEndAt - spoken.spokenMadeAt,
      // Spells in which the pipe took nothing (nobody recording), relative to the end of speech.
      pipeRefusedMs: microphone
        .refusedSince(startedAt)
        .map(([from, to]) => [from - spoken.spokenEndAt, to === null ? null : to - spoken.spokenEndAt]),
      load,
      service: {
        promptTokens: (after.promptTokens ?? 0) - (before.promptTokens ?? 0),
        promptTokensReused: (after.promptTokensReused ?? 0) - (before.promptTokensReused ?? 0),
        tokensGenerated: (after.tokensGenerated ?? 0) - (before.tokensGenerated ?? 0),
      },
      ...figures,
    };
    if (unsettled) turn.events = events;
    turns.push(turn);
    console.log(`# turn ${turn.turn}: ${JSON.stringify({ total: turn.totalMs, stages: turn.stages, service: turn.service })}`);
    if (unsettled) throw unsettled;
    // A learner waits a moment after the partner has spoken; the page also opens the
    // microphone afresh for every turn.
    await sleep(3000);
  }
  report.loadAtEnd = loadAverage();
  // The service's own account of each request (method, path, status, milliseconds).
  try {
    report.serviceLog = readFileSync(path.join(data, "logs", "service.log"), "utf8")
      .split("\n")
      .filter((line) => /^POST /.test(line));
  } catch {
    report.serviceLog = null;
  }
  report.endedAt = new Date().toISOString();
});
