// What an evaluation must look like before the window draws it. Everything that
// arrives from the service, and everything read back from storage, goes through
// readEvaluation, so a component never meets a field of the wrong type.
//
// Rules:
// - The body is an object; `original` is text; `issues` is a list (it may be
//   absent only on a turn that is not in English, which lists no issues).
// - `english` is a boolean, `native_alternative` and `corrected` are text; each may
//   be absent or null (then `english` counts as true, the others as empty).
// - An issue needs a known `type` and `severity` (either case) and a text `span`;
//   `suggestion` and `explanation` are text, absent or null counting as empty. An
//   issue that breaks these rules is left out, the rest of the card stays; but when
//   none of a non-empty list is left, the answer is refused, so a broken answer is
//   never shown as "Sounds natural.".
// - Anything else makes the whole answer unreadable: the caller shows the card's
//   error state with the returned text.
// Only the known fields are kept.

import type { Evaluation, Issue, IssueType, Severity } from "./records";

export const ISSUE_TYPES: readonly IssueType[] = ["grammar", "vocabulary", "naturalness", "pronunciation"];
export const SEVERITIES: readonly Severity[] = ["high", "medium", "low"];

export type EvaluationReading = { ok: true; evaluation: Evaluation } | { ok: false; problem: string };

const refused = (problem: string): EvaluationReading => ({ ok: false, problem: `unreadable answer: ${problem}` });

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Text, or "" when absent or null; undefined when the value is of another type. */
function optionalText(value: unknown): string | undefined {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : undefined;
}

function known<T extends string>(table: readonly T[], value: unknown): T | undefined {
  if (typeof value !== "string") return undefined;
  const lower = value.trim().toLowerCase();
  return table.find((entry) => entry === lower);
}

/** One issue as the card can show it, or null when it cannot be shown. */
export function readIssue(value: unknown): Issue | null {
  if (!isObject(value)) return null;
  const type = known(ISSUE_TYPES, value.type);
  const severity = known(SEVERITIES, value.severity);
  const suggestion = optionalText(value.suggestion);
  const explanation = optionalText(value.explanation);
  if (!type || !severity || typeof value.span !== "string" || suggestion === undefined || explanation === undefined) {
    return null;
  }
  return { type, severity, span: value.span, suggestion, explanation };
}

export function readEvaluation(value: unknown): EvaluationReading {
  if (!isObject(value)) return refused(value === null ? "no evaluation" : "the evaluation is not an object");
  if (typeof value.original !== "string") return refused("original is not text");
  if (value.english !== undefined && value.english !== null && typeof value.english !== "boolean") {
    return refused("english is not true or false");
  }
  const english = value.english !== false;
  const alternative = optionalText(value.native_alternative);
  if (alternative === undefined) return refused("native_alternative is not text");
  const corrected = optionalText(value.corrected);
  if (corrected === undefined) return refused("corrected is not text");

  let issues: Issue[];
  if (value.issues === undefined && !english) {
    issues = [];
  } else if (!Array.isArray(value.issues)) {
    return refused("issues is not a list");
  } else {
    issues = value.issues.map(readIssue).filter((issue): issue is Issue => issue !== null);
    if (issues.length === 0 && value.issues.length > 0) return refused("no issue could be read");
  }

  // The order the service writes them in, so a stored record reads the same.
  const evaluation: Evaluation = { original: value.original } as Evaluation;
  if (typeof value.english === "boolean") evaluation.english = value.english;
  if (value.native_alternative !== undefined && value.native_alternative !== null) {
    evaluation.native_alternative = alternative;
  }
  evaluation.corrected = corrected;
  evaluation.issues = issues;
  return { ok: true, evaluation };
}
