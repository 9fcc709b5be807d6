// The voices the voice model speaks in, and the one the learner chose.

import type { KeyValueStore } from "../core/stores";

export type VoiceAccent = "American" | "British";

export interface Voice {
  /** The speaker number the voice model is asked for. */
  sid: number;
  base: string;
  accent: VoiceAccent;
  gender: "Female" | "Male";
}

export const VOICES: readonly Voice[] = [
  { sid: 1, base: "Bella", accent: "American", gender: "Female" },
  { sid: 2, base: "Nicole", accent: "American", gender: "Female" },
  { sid: 3, base: "Sarah", accent: "American", gender: "Female" },
  { sid: 4, base: "Sky", accent: "American", gender: "Female" },
  { sid: 5, base: "Adam", accent: "American", gender: "Male" },
  { sid: 6, base: "Michael", accent: "American", gender: "Male" },
  { sid: 7, base: "Emma", accent: "British", gender: "Female" },
  { sid: 8, base: "Isabella", accent: "British", gender: "Female" },
  { sid: 9, base: "George", accent: "British", gender: "Male" },
  { sid: 10, base: "Lewis", accent: "British", gender: "Male" },
];

export const DEFAULT_VOICE = 1;

export const VOICE_KEY = "quelvio.voice";

export interface VoiceGroup {
  accent: VoiceAccent;
  title: string;
  voices: readonly Voice[];
}

/** The catalogue by accent, in the order a voice list shows it. */
export const VOICE_GROUPS: readonly VoiceGroup[] = (
  [
    ["American", "American English"],
    ["British", "British English"],
  ] as const
).map(([accent, title]) => ({ accent, title, voices: VOICES.filter((voice) => voice.accent === accent) }));

/** How a voice list names an entry: "Bella — Female". */
export function voiceLabel(voice: Voice): string {
  return `${voice.base} — ${voice.gender}`;
}

/** The catalogue's entry for a voice number, if it lists one. */
export function catalogueVoice(sid: number): Voice | undefined {
  return VOICES.find((voice) => voice.sid === sid);
}

/** How a voice list names a stored voice that the catalogue does not list (kept as stored). */
export function unlistedVoiceLabel(sid: number): string {
  return `Voice ${sid} (not in the list)`;
}

/**
 * The stored voice as a number; nothing stored, 0, or text that is no number gives the
 * default. Any other number is kept as it is, even one outside the catalogue.
 */
export function readStoredVoice(kv: KeyValueStore): number {
  let text: string | null;
  try {
    text = kv.get(VOICE_KEY);
  } catch {
    return DEFAULT_VOICE;
  }
  const value = Number(text);
  return Number.isFinite(value) && value !== 0 ? value : DEFAULT_VOICE;
}

export function storeVoice(kv: KeyValueStore, sid: number): void {
  try {
    kv.set(VOICE_KEY, String(sid));
  } catch {
    // A full storage only costs the choice at the next start.
  }
}
