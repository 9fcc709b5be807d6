// Splits text into the sentences that are synthesised one at a time.
//
// A sentence ends at a run of stops (". ! ? …" and the CJK "。！？") with any closing
// quotes or brackets after it. After a Latin stop the next thing must be white space,
// and it is no end before a lower-case word ("etc. are"); a "." is no end after a title
// ("Dr.") or a Latin abbreviation ("e.g."), nor after a list number opening a sentence.
// A CJK stop needs no space after it. A line break always ends a sentence.
//
// Every decision looks back at most to the sentence's start and ahead only to the first
// character after the stop's white space, so the text so far decides every sentence
// that is followed by more text: `completeSentences` of a prefix is always a prefix of
// `splitSentences` of the whole.

const LATIN_STOPS = ".!?…‼⁇⁈⁉";
const CJK_STOPS = "。！？｡";
const CLOSERS = "\"'”’»›)]}」』）】〉》";
const OPENERS = "\"'“‘«‹([{「『（【〈《";

/** Words whose "." never ends a sentence: titles before a name, and "for example"-like Latin. */
const NEVER_LAST = new Set([
  "mr",
  "mrs",
  "ms",
  "mx",
  "dr",
  "prof",
  "st",
  "mt",
  "rev",
  "fr",
  "sr",
  "jr",
  "gen",
  "gov",
  "sen",
  "rep",
  "capt",
  "lt",
  "col",
  "sgt",
  "e.g",
  "i.e",
  "cf",
  "vs",
  "viz",
]);

const isStop = (c: string) => LATIN_STOPS.includes(c) || CJK_STOPS.includes(c);
const isSpace = (c: string) => /\s/u.test(c);
const isLower = (c: string) => /\p{Ll}/u.test(c);

/** The whole text's sentences, trimmed, white space inside each reduced to one space. */
export function splitSentences(text: string): string[] {
  return scan(text, true).sentences;
}

/**
 * The sentences of a text that is still growing (a streaming reply) whose end is
 * certain: those the whole text will have, whatever is added.
 */
export function completeSentences(textSoFar: string): string[] {
  return scan(textSoFar, false).sentences;
}

/** Where the sentence ends, "no" (not here), or "undecided" (the text so far cannot tell yet). */
type Decision = number | "no" | "undecided";

function scan(text: string, whole: boolean): { sentences: string[] } {
  const sentences: string[] = [];
  const push = (from: number, to: number) => {
    const sentence = text.slice(from, to).replace(/\s+/gu, " ").trim();
    if (sentence !== "") sentences.push(sentence);
  };
  let start = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") {
      push(start, i);
      start = i + 1;
      i += 1;
      continue;
    }
    if (!isStop(c)) {
      i += 1;
      continue;
    }
    const decision = decide(text, start, i, whole);
    if (decision === "undecided") return { sentences };
    if (decision === "no") {
      while (i < text.length && isStop(text[i])) i += 1;
      continue;
    }
    push(start, decision);
    start = decision;
    i = decision;
  }
  if (whole) push(start, text.length);
  return { sentences };
}

/** Whether the stop at `at` ends the sentence begun at `start`: where it ends, "no", or not known yet. */
function decide(text: string, start: number, at: number, whole: boolean): Decision {
  const n = text.length;
  let runEnd = at;
  while (runEnd < n && isStop(text[runEnd])) runEnd += 1;
  let end = runEnd;
  while (end < n && CLOSERS.includes(text[end])) end += 1;
  // More stops or closers may still come.
  if (end === n) return whole ? n : "undecided";
  const run = text.slice(at, runEnd);
  if ([...run].some((c) => CJK_STOPS.includes(c))) return end;
  if (!isSpace(text[end])) return "no";
  let next = end;
  while (next < n && isSpace(text[next])) next += 1;
  if (text.slice(end, next).includes("\n")) return end;
  if (next === n) return whole ? n : "undecided";
  // "etc. are", "approx. five", "Really?" he asked.
  if (isLower(text[next])) return "no";
  if (run === ".") {
    const word = wordBefore(text, start, at);
    if (NEVER_LAST.has(word.toLowerCase())) return "no";
    // "1. Apples": a list number opening the sentence.
    if (/^\d+$/u.test(word) && text.slice(start, at).trim() === word) return "no";
  }
  return end;
}

/** The word that ends at `at`, without opening quotes or brackets, not reaching before `start`. */
function wordBefore(text: string, start: number, at: number): string {
  let from = at;
  while (from > start && !isSpace(text[from - 1])) from -= 1;
  let word = text.slice(from, at);
  while (word !== "" && OPENERS.includes(word[0])) word = word.slice(1);
  return word;
}
