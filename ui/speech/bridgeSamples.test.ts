import { describe, expect, it } from "vitest";
import { BRIDGE_SAMPLE_STEP, samplesForBridge } from "./bridgeSamples";

// Three seconds of voice-like audio at 16 kHz: a gliding harmonic tone with
// syllable-rate loudness and a little noise, as a microphone hands it over.
function voiceLike(seconds: number): Float32Array {
  const rate = 16_000;
  const out = new Float32Array(seconds * rate);
  let phase = 0;
  let seed = 7;
  const noise = () => ((seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31) / 2 ** 31 - 0.5) * 0.02;
  for (let i = 0; i < out.length; i++) {
    const t = i / rate;
    phase += (2 * Math.PI * (140 + 30 * Math.sin(2 * Math.PI * 0.7 * t))) / rate;
    const envelope = 0.5 + 0.5 * Math.sin(2 * Math.PI * 4 * t);
    out[i] = envelope * (0.3 * Math.sin(phase) + 0.15 * Math.sin(2 * phase)) + noise();
  }
  return out;
}

describe("samplesForBridge", () => {
  it("stays within half a step of every sample and writes far less JSON text", () => {
    const audio = voiceLike(3);
    const numbers = samplesForBridge(audio);
    expect(Array.isArray(numbers)).toBe(true);
    expect(numbers).toHaveLength(audio.length);
    let worst = 0;
    audio.forEach((sample, i) => (worst = Math.max(worst, Math.abs(numbers[i] - sample))));
    expect(worst).toBeLessThanOrEqual(BRIDGE_SAMPLE_STEP / 2 + 1e-12);
    // Far below one step of 16-bit audio.
    expect(worst * 32_768).toBeLessThan(0.02);

    const before = JSON.stringify(Array.from(audio)).length;
    const after = JSON.stringify(numbers).length;
    expect(after).toBeLessThan(before * 0.5);
    // Every number is written with at most six decimals.
    expect(
      JSON.stringify(numbers)
        .split(",")
        .every((text) => /^\[?-?\d(\.\d{1,6})?\]?$/.test(text)),
    ).toBe(true);
  });

  it.each<[string, number, string]>([
    // what, float32 sample, JSON text sent
    ["zero", 0, "0"],
    ["negative zero", -0, "0"],
    ["full scale", 1, "1"],
    ["negative full scale", -1, "-1"],
    ["a value float32 cannot hold exactly", 0.3, "0.3"],
    ["a negative one", -0.123456789, "-0.123457"],
    ["half a step rounds away", 0.0000015, "0.000002"],
    ["below half a step", 4e-7, "0"],
    ["below half a step, negative", -4e-7, "0"],
    ["one 16-bit step", 1 / 32_768, "0.000031"],
  ])("writes %s as a short number", (_what, value, json) => {
    const [number] = samplesForBridge(Float32Array.of(value));
    expect(JSON.stringify(number)).toBe(json);
  });

  it("hands an empty recording over as an empty array", () => {
    expect(samplesForBridge(new Float32Array(0))).toEqual([]);
  });
});
