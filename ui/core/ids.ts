// Identifiers of messages and conversations: random base-36 digits, then the time.

export type Random = () => number;
export type Clock = () => number;

const RANDOM_DIGITS = 10;

export function newId(random: Random = Math.random, now: Clock = Date.now): string {
  let digits = "";
  for (let i = 0; i < RANDOM_DIGITS; i++) {
    digits += Math.min(35, Math.floor(random() * 36)).toString(36);
  }
  return digits + Math.floor(now()).toString(36);
}
