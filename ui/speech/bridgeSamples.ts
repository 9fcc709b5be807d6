/**
 * Audio samples as the numbers `transcribe` receives over the bridge.
 *
 * The bridge carries JSON text, and a float32 sample read as a JavaScript number is a
 * double that `JSON.stringify` writes with up to 17 significant digits
 * ("0.30000001192092896"). Rounding each sample to a multiple of 1e-6 leaves at most
 * six decimals ("0.3", "-0.123457"), so 30 s of audio makes well under half the text.
 * The error is at most 5e-7, about 60 times below the smallest step of 16-bit audio
 * (1/32768 ≈ 3.1e-5), so the recogniser sees the same signal. Rounding an absolute
 * step rather than significant digits keeps near-silence short as well ("1e-7" → "0").
 *
 * `Math.round(x * 1e6) / 1e6` gives the double nearest to a whole number of millionths,
 * whose shortest decimal form is that number, so `JSON.stringify` prints it short.
 */
export const BRIDGE_SAMPLE_STEP = 1e-6;

export function samplesForBridge(samples: Float32Array): number[] {
  const length = samples.length;
  const numbers = new Array<number>(length);
  for (let i = 0; i < length; i++) numbers[i] = Math.round(samples[i] * 1e6) / 1e6;
  return numbers;
}
