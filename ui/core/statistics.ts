// The learner's progress estimated from every stored conversation.

import type { Evaluation } from "./practiceClient";
import type { Conversation, Issue, StoredMessage } from "./records";

export const FILLER_WORDS: ReadonlySet<string> = new Set([
  "um",
  "uh",
  "uhm",
  "er",
  "erm",
  "ah",
  "like",
  "well",
  "actually",
  "basically",
  "literally",
  "maybe",
  "kinda",
  "sorta",
  "hmm",
]);

export interface Level {
  code: "A1" | "A2" | "B1" | "B2" | "C1" | "C2";
  label: string;
  index: number;
}

export const LEVELS: readonly Level[] = [
  { index: 0, code: "A1", label: "Beginner" },
  { index: 1, code: "A2", label: "Elementary" },
  { index: 2, code: "B1", label: "Intermediate" },
  { index: 3, code: "B2", label: "Upper-Intermediate" },
  { index: 4, code: "C1", label: "Advanced" },
  { index: 5, code: "C2", label: "Proficient" },
];

export interface Scores {
  grammar: number;
  vocabulary: number;
  naturalness: number;
  pronunciation: number;
  fluency: number;
}

export interface ProgressReport {
  enough: boolean;
  conversations: number;
  userTurns: number;
  activeWords: number;
  scores: Scores;
  overall: number;
  level: Level;
  topMistakes: Array<{ label: string; count: number }>;
  trend: Array<{ date: string; turns: number; accuracy: number }>;
}

const SCORED_TYPES = ["grammar", "vocabulary", "naturalness", "pronunciation"] as const;
type ScoredType = (typeof SCORED_TYPES)[number];

const TOP_MISTAKES = 8;
const ENOUGH_TURNS = 3;

/** 100 × max(0, 1 − min(1, part ÷ whole × weight)), rounded half up; 100 when whole is 0. */
function share(part: number, whole: number, weight = 1): number {
  if (whole === 0) return 100;
  const weighted = part * weight;
  if (weighted >= whole) return 0;
  // Kept as one division so that exact halves stay exact.
  return Math.round((100 * (whole - weighted)) / whole);
}

function dayOf(time: unknown): string | null {
  if (typeof time !== "number" || !Number.isFinite(time)) return null;
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return null;
  const year = date.getUTCFullYear();
  if (year < 0 || year > 9999) return null;
  return `${String(year).padStart(4, "0")}-${String(date.getUTCMonth() + 1).padStart(2, "0")}-${String(date.getUTCDate()).padStart(2, "0")}`;
}

/** The name one kind of mistake goes by; issues with the same label are the same mistake. */
export function mistakeLabel(issue: Pick<Issue, "span" | "suggestion">): string {
  // An issue without a suggestion reads as one with an empty suggestion.
  return `${issue.span} → ${issue.suggestion ?? ""}`;
}

export interface CountedTurn {
  message: StoredMessage;
  evaluation: Evaluation | undefined;
}

/** The learner turns of a record that count, in order: every user message not judged to be in another language. */
export function* countedTurns(record: Conversation): Generator<CountedTurn> {
  const evaluations = record.evaluations ?? {};
  for (const message of record.messages ?? []) {
    if (message.role !== "user") continue;
    const evaluation: Evaluation | undefined = Object.hasOwn(evaluations, message.id) ? evaluations[message.id] : undefined;
    if (evaluation && evaluation.english === false) continue;
    yield { message, evaluation };
  }
}

/** The issues of a turn's evaluation; none when it has none or no list. */
export const turnIssues = (evaluation: Evaluation | undefined): readonly Issue[] =>
  evaluation && Array.isArray(evaluation.issues) ? evaluation.issues : [];

/** The level row of an overall score (0–100). */
export function levelFor(overall: number): Level {
  return LEVELS[Math.max(0, Math.min(5, Math.floor((overall * 6) / 100)))];
}

/** The progress report of the given conversations, in the order given. Pure. */
export function computeProgress(records: readonly Conversation[]): ProgressReport {
  let turns = 0;
  const words = new Set<string>();
  let totalWords = 0;
  let fillers = 0;
  const issues: Record<ScoredType, number> = { grammar: 0, vocabulary: 0, naturalness: 0, pronunciation: 0 };
  const mistakes = new Map<string, number>();
  const perDay = new Map<string, { turns: number; issues: number }>();

  for (const record of records) {
    const day = dayOf(record.createdAt);
    const bucket = (day !== null && perDay.get(day)) || { turns: 0, issues: 0 };
    for (const { message, evaluation } of countedTurns(record)) {
      turns += 1;
      bucket.turns += 1;
      for (const word of String(message.content ?? "")
        .toLowerCase()
        .match(/[a-z']+/g) ?? []) {
        words.add(word);
        totalWords += 1;
        if (FILLER_WORDS.has(word)) fillers += 1;
      }
      for (const issue of turnIssues(evaluation)) {
        if ((SCORED_TYPES as readonly string[]).includes(issue.type)) issues[issue.type as ScoredType] += 1;
        bucket.issues += 1;
        const label = mistakeLabel(issue);
        mistakes.set(label, (mistakes.get(label) ?? 0) + 1);
      }
    }
    if (day !== null) perDay.set(day, bucket);
  }

  const scores: Scores = {
    grammar: share(issues.grammar, turns),
    vocabulary: share(issues.vocabulary, turns),
    naturalness: share(issues.naturalness, turns),
    pronunciation: share(issues.pronunciation, turns),
    fluency: share(fillers, totalWords, 6),
  };
  const overall = Math.round((scores.grammar + scores.vocabulary + scores.naturalness + scores.fluency) / 4);
  const level = levelFor(overall);

  // Sorting is stable, so equal counts keep the order their labels were first met.
  const topMistakes = [...mistakes]
    .map(([label, count]) => ({ label, count }))
    .sort((a, b) => b.count - a.count)
    .slice(0, TOP_MISTAKES);

  const trend = [...perDay]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([date, bucket]) => ({ date, turns: bucket.turns, accuracy: share(bucket.issues, bucket.turns) }));

  return {
    enough: turns >= ENOUGH_TURNS,
    conversations: records.length,
    userTurns: turns,
    activeWords: words.size,
    scores,
    overall,
    level,
    topMistakes,
    trend,
  };
}
