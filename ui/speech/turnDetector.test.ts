import { describe, expect, it } from "vitest";
import { DEFAULT_TURN_PARAMS, TurnDetector, rmsLevel, turnParams } from "./turnDetector";

// 480-sample blocks at 48 kHz, so that every segment below is a whole number of frames.
const FRAME_SEC = 480 / 48_000;
const LOUD = 0.1;
const QUIET = 0.001;

type Segment = [level: number, seconds: number];

/** Feeds the segments frame by frame; returns the time at which the turn ended, or null. */
function endTime(segments: Segment[], hangoverSec?: number): number | null {
  const detector = new TurnDetector(turnParams(hangoverSec));
  let t = 0;
  for (const [level, seconds] of segments) {
    const frames = Math.round(seconds / FRAME_SEC);
    for (let i = 0; i < frames; i++) {
      t += FRAME_SEC;
      if (detector.update(level, FRAME_SEC)) return t;
    }
  }
  return null;
}

describe("TurnDetector", () => {
  it("has the documented defaults", () => {
    expect(DEFAULT_TURN_PARAMS).toEqual({ speechLevel: 0.025, hangoverSec: 1.1, minSpeechSec: 0.3, maxSec: 30 });
    expect(turnParams()).toEqual(DEFAULT_TURN_PARAMS);
    expect(turnParams(2).hangoverSec).toBe(2);
    expect(turnParams(undefined).hangoverSec).toBe(1.1);
  });

  it("adds speech across a pause and restarts the silence count with the next burst", () => {
    // 0.2 s speech + 0.5 s pause + 0.2 s speech, then silence: 0.4 s of speech in all.
    const end = endTime([
      [LOUD, 0.2],
      [QUIET, 0.5],
      [LOUD, 0.2],
      [QUIET, 3],
    ]);
    expect(end).not.toBeNull();
    // The silence after the second burst starts at 0.9 s; it must last 1.1 s.
    expect(Math.abs(end! - (0.9 + 1.1))).toBeLessThanOrEqual(FRAME_SEC * 1.01);
  });

  it("needs the minimum speech before silence can end the turn", () => {
    // 0.2 s of speech is too little: only the 30 s cap ends the turn.
    const end = endTime([
      [LOUD, 0.2],
      [QUIET, 40],
    ]);
    expect(Math.abs(end! - 30)).toBeLessThanOrEqual(FRAME_SEC * 1.01);
  });

  it("never counts quiet before the first speech, and ends at the cap", () => {
    const detector = new TurnDetector();
    let ended = false;
    let t = 0;
    while (!ended && t < 40) {
      t += FRAME_SEC;
      ended = detector.update(QUIET, FRAME_SEC);
      if (t < 29.99) expect(ended).toBe(false);
    }
    expect(ended).toBe(true);
    expect(detector.speechSec).toBe(0);
    expect(detector.silenceSec).toBe(0);
    expect(Math.abs(t - 30)).toBeLessThanOrEqual(FRAME_SEC * 1.01);
  });

  it("follows the pause setting", () => {
    const speechThenPause: Segment[] = [
      [LOUD, 0.5],
      [QUIET, 1.5],
    ];
    // 1.5 s of pause ends a turn with the default 1.1 s, not with a 2.0 s setting.
    expect(endTime(speechThenPause)).not.toBeNull();
    expect(endTime(speechThenPause, 2.0)).toBeNull();
    const end = endTime([...speechThenPause, [LOUD, 0.1], [QUIET, 3]], 2.0);
    expect(Math.abs(end! - (2.1 + 2.0))).toBeLessThanOrEqual(FRAME_SEC * 1.01);
  });

  it("counts a frame exactly at the speech level as speech", () => {
    const detector = new TurnDetector();
    detector.update(0.025, 0.1);
    detector.update(0.0249, 0.1);
    expect(detector.speechSec).toBeCloseTo(0.1);
    expect(detector.silenceSec).toBeCloseTo(0.1);
    expect(detector.totalSec).toBeCloseTo(0.2);
  });

  it("ends continuous speech only at the cap", () => {
    expect(Math.abs(endTime([[LOUD, 31]])! - 30)).toBeLessThanOrEqual(FRAME_SEC * 1.01);
  });
});

describe("rmsLevel", () => {
  it.each<[string, number[], number]>([
    ["empty frame", [], 0],
    ["silence", [0, 0, 0, 0], 0],
    ["constant", [0.5, -0.5, 0.5, -0.5], 0.5],
    ["mixed", [3, 4, 0, 0], Math.sqrt(25 / 4)],
  ])("%s", (_name, samples, expected) => {
    expect(rmsLevel(Float32Array.from(samples))).toBeCloseTo(expected, 6);
  });
});
