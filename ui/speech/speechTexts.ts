// What is read aloud besides the partner's replies.

import type { Evaluation } from "../core/practiceClient";

export const PREVIEW_SENTENCE = "Hi! This is how I sound. Let's practice your English together.";

const NOT_ENGLISH_LEAD = "In English you'd say: ";
const MORE_NATURAL_LEAD = "A more natural way to say it: ";

/**
 * The sentence spoken for a turn's evaluation, or null when it has no alternative.
 * It is spoken even when the alternative repeats the learner's own words.
 */
export function correctionSentence(evaluation: Pick<Evaluation, "english" | "native_alternative">): string | null {
  const alternative = evaluation.native_alternative;
  if (typeof alternative !== "string" || alternative === "") return null;
  return (evaluation.english === false ? NOT_ENGLISH_LEAD : MORE_NATURAL_LEAD) + alternative;
}
