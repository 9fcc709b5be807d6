// The review cards the learner's own history gives: every saved correction, and every
// high or medium mistake made at least twice (grouped by the statistics' mistake label).
// Pure: the deck (reviewDeck.ts) stores them with their schedules.

import type { Conversation, Evaluation, Issue, SavedCorrection } from "./records";
import { countedTurns, mistakeLabel, turnIssues } from "./statistics";

export type CardOrigin = "saved" | "repeated";

export interface ReviewCard {
  /** "saved:<message id>" or "mistake:<mistake label>"; stable while the source lasts. */
  id: string;
  origin: CardOrigin;
  convId: string;
  messageId: string;
  /** What the learner said, with `span` to be marked in it. */
  sentence: string;
  span: string;
  /** The issue's type as stored ("grammar", "vocabulary", …). */
  type: string;
  severity: string;
  explanation: string;
  /** The span's suggestion: the hint. */
  suggestion: string;
  /** The corrected sentence the learner is asked to say. */
  answer: string;
  /** The more natural phrasing, when the evaluation gave one. */
  natural?: string;
  /** How often the learner made this mistake (1 for a saved correction's own). */
  times: number;
}

export const REPEATED_SEVERITIES: ReadonlySet<string> = new Set(["high", "medium"]);
export const REPEATED_AT_LEAST = 2;

const SEVERITY_RANK: Record<string, number> = { high: 0, medium: 1, low: 2 };

/** The corrected sentence, or the learner's with the span replaced when the evaluation has none. */
function answerOf(evaluation: Evaluation, issue: Issue | undefined): string {
  if (typeof evaluation.corrected === "string" && evaluation.corrected.trim() !== "") return evaluation.corrected.trim();
  if (issue && issue.span !== "" && evaluation.original.includes(issue.span)) {
    return evaluation.original.replace(issue.span, issue.suggestion).trim();
  }
  return "";
}

function naturalOf(evaluation: Evaluation): string | undefined {
  const natural = evaluation.native_alternative;
  return typeof natural === "string" && natural.trim() !== "" ? natural.trim() : undefined;
}

function cardOf(
  id: string,
  origin: CardOrigin,
  convId: string,
  messageId: string,
  evaluation: Evaluation,
  issue: Issue | undefined,
  times: number,
): ReviewCard | null {
  const answer = answerOf(evaluation, issue);
  if (answer === "") return null;
  return {
    id,
    origin,
    convId,
    messageId,
    sentence: evaluation.original,
    span: issue?.span ?? "",
    type: issue?.type ?? "",
    severity: issue?.severity ?? "",
    explanation: issue?.explanation ?? "",
    suggestion: issue?.suggestion ?? "",
    answer,
    natural: naturalOf(evaluation),
    times,
  };
}

/** The issue a saved correction's card is about: its most severe, the first of equals. */
function mainIssue(evaluation: Evaluation): Issue | undefined {
  let best: Issue | undefined;
  for (const issue of turnIssues(evaluation)) {
    if (!best || (SEVERITY_RANK[issue.severity] ?? 3) < (SEVERITY_RANK[best.severity] ?? 3)) best = issue;
  }
  return best;
}

interface Occurrence {
  count: number;
  convId: string;
  messageId: string;
  evaluation: Evaluation;
  issue: Issue;
}

/**
 * The cards of the stored history, saved corrections first (newest first, as given),
 * then repeated mistakes, most frequent first (equal counts in the order first met).
 * A repeated mistake's card shows its latest occurrence in the order given.
 */
export function extractCards(conversations: readonly Conversation[], saved: readonly SavedCorrection[]): ReviewCard[] {
  const cards: ReviewCard[] = [];
  for (const entry of saved) {
    const card = cardOf(`saved:${entry.id}`, "saved", entry.convId, entry.id, entry.evaluation, mainIssue(entry.evaluation), 1);
    if (card) cards.push(card);
  }

  const mistakes = new Map<string, Occurrence>();
  for (const record of conversations) {
    for (const { message, evaluation } of countedTurns(record)) {
      if (!evaluation) continue;
      for (const issue of turnIssues(evaluation)) {
        if (!REPEATED_SEVERITIES.has(issue.severity)) continue;
        const label = mistakeLabel(issue);
        const seen = mistakes.get(label);
        mistakes.set(label, { count: (seen?.count ?? 0) + 1, convId: record.id, messageId: message.id, evaluation, issue });
      }
    }
  }
  const repeated = [...mistakes]
    .filter(([, occurrence]) => occurrence.count >= REPEATED_AT_LEAST)
    .sort(([, a], [, b]) => b.count - a.count);
  for (const [label, last] of repeated) {
    const card = cardOf(`mistake:${label}`, "repeated", last.convId, last.messageId, last.evaluation, last.issue, last.count);
    if (card) cards.push(card);
  }
  return cards;
}
