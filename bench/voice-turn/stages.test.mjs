// The benchmark's reading of a turn's events: node --test bench/voice-turn/stages.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { KOKORO_RTF, turnFigures } from "./stages.mjs";
import { spokenEnd } from "./microphone.mjs";

const spoken = { startedAt: 1000, spokenEndAt: 8000 };

// A turn as the page goes through it; `extra` events are mixed in by time.
function turn(extra = []) {
  const events = [
    { at: 1200, kind: "post", name: "transcribe", own: 1, id: "early" },
    { at: 8600, kind: "post", name: "transcribe", own: 2, id: "a" },
    { at: 9100, kind: "label", text: "Thinking…" },
    { at: 9150, kind: "post", name: "cancel_transcribe", own: 3, id: "early" },
    { at: 12600, kind: "answer", own: 2, name: "transcribe", answer: '{"ok":"Hello"}' },
    { at: 12700, kind: "fetch", path: "/chat", method: "POST" },
    { at: 15700, kind: "reply-shown", text: "That" },
    { at: 15750, kind: "fetch", path: "/evaluate", method: "POST" },
    { at: 16600, kind: "post", name: "synthesize", own: 4, text: "That sounds lovely." },
    { at: 16700, kind: "answer", own: 4, name: "synthesize", answer: { samples: 48000, rate: 24000 } },
    { at: 16710, kind: "clip", length: 48000, rate: 24000, endedAt: null },
    ...extra,
  ];
  return events.sort((a, b) => a.at - b.at);
}

test("a turn's stages follow one another and add up to the time to the first reply sample", () => {
  const figures = turnFigures(turn(), spoken);
  assert.equal(figures.complete, true);
  assert.equal(figures.totalMs, 8710);
  assert.deepEqual(figures.stages, { pause: 1100, recognition: 3600, firstPiece: 3000, replyText: 900, synthesis: 100, output: 10 });
  assert.equal(
    Object.values(figures.stages).reduce((a, b) => a + b),
    figures.totalMs,
  );
  assert.equal(figures.estimated.synthesis, KOKORO_RTF * 2000);
  assert.equal(figures.estimated.totalMs, 8710 - 100 + KOKORO_RTF * 2000);
  assert.deepEqual(
    figures.details.transcriptions.map(({ askedAfterSpeechEndMs, ms, id }) => [askedAfterSpeechEndMs, ms, id]),
    [
      [-6800, null, "early"],
      [600, 4000, "a"],
    ],
  );
  assert.equal(figures.details.cancelledTranscriptions, 1);
  assert.equal(figures.details.evaluationAskedAfterChatMs, 3050);
  assert.equal(figures.cut, false);
});

test("a turn the detector ended sooner than its pause after the speech ended is marked as cut", () => {
  for (const [at, cut] of [
    [7000, true],
    [8500, true],
    [9099, true],
    [9100, false],
  ]) {
    const events = turn().map((e) => (e.kind === "label" ? { ...e, at } : e));
    const figures = turnFigures(events, spoken);
    assert.equal(figures.cut, cut, `turn ended at ${at}`);
    assert.equal(figures.stages.pause, at - 8000);
  }
});

test("a correction spoken before the reply is neither the reply's speech nor its first sample", () => {
  const figures = turnFigures(
    turn([
      { at: 16000, kind: "post", name: "synthesize", own: 9, text: "A more natural way to say it: I went." },
      { at: 16050, kind: "answer", own: 9, name: "synthesize", answer: { samples: 24000, rate: 24000 } },
      { at: 16060, kind: "clip", length: 24000, rate: 24000, endedAt: null },
    ]),
    spoken,
  );
  assert.equal(figures.details.firstSpeechText, "That sounds lovely.");
  assert.equal(figures.totalMs, 8710);
});

test("a turn whose first reply sample has not been handed out yet is not complete", () => {
  const events = turn().filter((e) => e.kind !== "clip");
  const figures = turnFigures(events, spoken);
  assert.equal(figures.complete, false);
  assert.equal(figures.totalMs, null);
  assert.equal(figures.stages.synthesis, 100);
});

test("the end of speech is the last sample at or above 1 % of full scale", () => {
  const samples = Buffer.alloc(20);
  samples.writeInt16LE(20000, 2);
  samples.writeInt16LE(-400, 10); // above 328
  samples.writeInt16LE(300, 14); // below: the quiet tail
  assert.equal(spokenEnd(samples), 12);
  assert.equal(spokenEnd(Buffer.alloc(8)), 0);
});
