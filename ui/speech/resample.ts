export const TARGET_RATE = 16_000;

/**
 * Linear interpolation down (or up) to 16 kHz. No low-pass filter: the recogniser
 * copes with the little aliasing this leaves in speech, and it keeps the cost at one
 * pass over the output.
 */
export function resampleTo16k(input: Float32Array, rate: number): Float32Array {
  if (rate === TARGET_RATE || input.length === 0) return input;
  const ratio = rate / TARGET_RATE;
  const length = Math.floor(input.length / ratio);
  const output = new Float32Array(length);
  const last = input.length - 1;
  for (let i = 0; i < length; i++) {
    const p = i * ratio;
    const i0 = Math.floor(p);
    const i1 = Math.min(i0 + 1, last);
    output[i] = input[i0] + (input[i1] - input[i0]) * (p - i0);
  }
  return output;
}
