// How close a learner's spoken or typed answer is to the corrected sentence: both are
// reduced to words the way the statistics count them (lower case, a word is a run of
// letters and apostrophes, everything else separates), widened to the letters of every
// script, with typographic apostrophes read as "'" and contractions written out, and the
// two word lists are lined up so the card can show right, missing and extra words.

import { Rating } from "ts-fsrs";

export type DiffKind = "right" | "missing" | "extra";

export interface DiffWord {
  word: string;
  kind: DiffKind;
}

export interface AnswerComparison {
  /** The answer's words lined up against the target's, in the target's order. */
  diff: DiffWord[];
  right: number;
  missing: number;
  extra: number;
  /** Every word of the target, in order, and nothing else. */
  exact: boolean;
}

/** The learner's grade, or the one the comparison gives. Keys 1–4 in the session. */
export type ReviewGrade = Rating.Again | Rating.Hard | Rating.Good | Rating.Easy;
export const GRADES: readonly ReviewGrade[] = [Rating.Again, Rating.Hard, Rating.Good, Rating.Easy];
export const GRADE_NAMES: Record<ReviewGrade, string> = {
  [Rating.Again]: "Again",
  [Rating.Hard]: "Hard",
  [Rating.Good]: "Good",
  [Rating.Easy]: "Easy",
};

const APOSTROPHES = /[\u2018\u2019\u02bc\u0060\u00b4]/g;
const WORD = /[\p{L}\p{M}\p{N}']+/gu;

/** Written out; "'s" only after the words where it cannot be a possessive. */
const WHOLE_CONTRACTIONS: Record<string, string> = {
  "can't": "can not",
  cannot: "can not",
  "won't": "will not",
  "shan't": "shall not",
  "let's": "let us",
  "ain't": "is not",
};
const IS_AFTER = new Set(["it", "he", "she", "that", "there", "what", "who", "where", "here", "how", "this"]);
const ENDINGS: ReadonlyArray<[string, string]> = [
  ["n't", "not"],
  ["'re", "are"],
  ["'ve", "have"],
  ["'ll", "will"],
  ["'d", "would"],
  ["'m", "am"],
];

function expand(word: string): string[] {
  if (Object.hasOwn(WHOLE_CONTRACTIONS, word)) return WHOLE_CONTRACTIONS[word].split(" ");
  for (const [ending, full] of ENDINGS) {
    if (word.length > ending.length && word.endsWith(ending)) return [word.slice(0, -ending.length), full];
  }
  if (word.endsWith("'s") && IS_AFTER.has(word.slice(0, -2))) return [word.slice(0, -2), "is"];
  return [word];
}

/** The words an answer is compared by. */
export function answerWords(text: string): string[] {
  const folded = text.normalize("NFKC").replace(APOSTROPHES, "'").toLowerCase();
  const words: string[] = [];
  for (const run of folded.match(WORD) ?? []) {
    const word = run.replace(/^'+|'+$/g, "");
    if (word !== "") words.push(...expand(word));
  }
  return words;
}

/** Lines the answer up against the target along their longest common run of words. */
export function compareAnswer(answer: string, target: string): AnswerComparison {
  const said = answerWords(answer);
  const wanted = answerWords(target);
  // common[i][j]: the longest common subsequence of said[i..] and wanted[j..].
  const common = Array.from({ length: said.length + 1 }, () => new Array<number>(wanted.length + 1).fill(0));
  for (let i = said.length - 1; i >= 0; i--) {
    for (let j = wanted.length - 1; j >= 0; j--) {
      common[i][j] = said[i] === wanted[j] ? common[i + 1][j + 1] + 1 : Math.max(common[i + 1][j], common[i][j + 1]);
    }
  }
  const diff: DiffWord[] = [];
  let i = 0;
  let j = 0;
  while (i < said.length || j < wanted.length) {
    if (i < said.length && j < wanted.length && said[i] === wanted[j]) {
      diff.push({ word: wanted[j++], kind: "right" });
      i++;
    } else if (j < wanted.length && (i === said.length || common[i][j + 1] >= common[i + 1][j])) {
      diff.push({ word: wanted[j++], kind: "missing" });
    } else {
      diff.push({ word: said[i++], kind: "extra" });
    }
  }
  const count = (kind: DiffKind) => diff.filter((entry) => entry.kind === kind).length;
  const missing = count("missing");
  const extra = count("extra");
  return { diff, right: count("right"), missing, extra, exact: missing === 0 && extra === 0 && wanted.length > 0 };
}

/**
 * The grade an answer earns: every word right at the first try is Good; right after a
 * hint, or with one slip (one word missing, extra or swapped for another), Hard; else Again.
 */
export function gradeFor(comparison: AnswerComparison, hinted: boolean): ReviewGrade {
  if (comparison.exact) return hinted ? Rating.Hard : Rating.Good;
  const slips = Math.max(comparison.missing, comparison.extra);
  return slips === 1 && comparison.right > 0 ? Rating.Hard : Rating.Again;
}
