import { describe, expect, it } from "vitest";
import { resampleTo16k } from "./resample";

const ramp = (n: number) => Float32Array.from({ length: n }, (_, i) => i);

describe("resampleTo16k", () => {
  it("returns 16 kHz input and empty input unchanged", () => {
    const input = ramp(1000);
    expect(resampleTo16k(input, 16_000)).toBe(input);
    const empty = new Float32Array(0);
    expect(resampleTo16k(empty, 48_000)).toBe(empty);
  });

  it.each<[number, number, number]>([
    // rate, input length, output length (rounded down)
    [48_000, 48_000, 16_000],
    [48_000, 1000, 333],
    [44_100, 44_100, 16_000],
    [44_100, 1000, 362],
    [22_050, 7, 5],
  ])("at %i Hz turns %i samples into %i", (rate, n, expected) => {
    expect(resampleTo16k(ramp(n), rate)).toHaveLength(expected);
  });

  it("picks every third sample at 48 kHz", () => {
    const input = Float32Array.from([0.1, 9, 9, -0.2, 9, 9, 0.3, 9, 9, 0.4]);
    expect(Array.from(resampleTo16k(input, 48_000))).toEqual(Array.from(Float32Array.from([0.1, -0.2, 0.3])));
  });

  it("interpolates linearly at 44.1 kHz", () => {
    // On a ramp the value is the read position itself: i × 2.75625.
    const out = resampleTo16k(ramp(100), 44_100);
    for (const i of [0, 1, 2, 17, 35]) expect(out[i]).toBeCloseTo(i * 2.75625, 4);
    // Between two unequal neighbours: position 2.75625 lies between 1.0 and 3.0.
    const step = resampleTo16k(Float32Array.from([0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0]), 44_100);
    expect(step[1]).toBeCloseTo(1 + 2 * 0.75625, 5);
  });

  it("holds the last sample rather than reading past the end", () => {
    // 8 kHz doubles the length; the last output sits half-way past the last input.
    const out = resampleTo16k(Float32Array.from([0, 1, 2]), 8_000);
    expect(Array.from(out)).toEqual([0, 0.5, 1, 1.5, 2, 2]);
  });
});
