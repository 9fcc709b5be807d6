// Reading stored values back: each reader gives the record with every field of the
// type the page relies on, or null. Storage is outside input (an older version, a
// hand edit, a half-written value), so nothing read from it reaches the window
// unchecked.

import { readEvaluation } from "./evaluation";
import type { Evaluation } from "./practiceClient";
import type { Conversation, ConversationSummary, SavedCorrection, StoredMessage } from "./records";

export function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// The range a Date can show; the sidebar formats every update time as a date.
const MAX_TIME = 8.64e15;

export function isStoredTime(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && Math.abs(value) <= MAX_TIME;
}

export function readSummary(value: unknown): ConversationSummary | null {
  if (!isObject(value)) return null;
  const { id, title, createdAt, updatedAt } = value;
  if (typeof id !== "string" || id === "" || typeof title !== "string") return null;
  if (!isStoredTime(createdAt) || !isStoredTime(updatedAt)) return null;
  return { id, title, createdAt, updatedAt };
}

function readMessage(value: unknown): StoredMessage | null {
  if (!isObject(value)) return null;
  const { id, role, content } = value;
  if (typeof id !== "string" || (role !== "user" && role !== "assistant") || typeof content !== "string") return null;
  return { id, role, content };
}

/** A readable record, and the problems of its evaluations that cannot be shown, by learner message id. */
export interface ConversationReading {
  record: Conversation;
  unreadableEvaluations: Record<string, string>;
}

export function readConversation(value: unknown): ConversationReading | null {
  if (!isObject(value)) return null;
  const { id, title, createdAt, updatedAt, systemPrompt } = value;
  if (typeof id !== "string" || typeof title !== "string") return null;
  if (!isStoredTime(createdAt) || !isStoredTime(updatedAt) || !Array.isArray(value.messages)) return null;
  if (systemPrompt !== undefined && systemPrompt !== null && typeof systemPrompt !== "string") return null;
  const messages: StoredMessage[] = [];
  for (const entry of value.messages) {
    const message = readMessage(entry);
    if (!message) return null;
    messages.push(message);
  }
  // A missing map is no evaluation yet; a broken one cannot tell which turn it was for.
  const storedEvaluations = value.evaluations ?? {};
  if (!isObject(storedEvaluations)) return null;
  const evaluations: Record<string, Evaluation> = {};
  const unreadableEvaluations: Record<string, string> = {};
  for (const [messageId, stored] of Object.entries(storedEvaluations)) {
    const reading = readEvaluation(stored);
    if (reading.ok) evaluations[messageId] = reading.evaluation;
    else unreadableEvaluations[messageId] = reading.problem;
  }
  const record: Conversation = { id, title, createdAt, updatedAt, messages, evaluations };
  if (typeof systemPrompt === "string") record.systemPrompt = systemPrompt;
  return { record, unreadableEvaluations };
}

export function readSavedCorrection(value: unknown): SavedCorrection | null {
  if (!isObject(value)) return null;
  const { id, convId, createdAt } = value;
  if (typeof id !== "string" || typeof convId !== "string" || !isStoredTime(createdAt)) return null;
  const reading = readEvaluation(value.evaluation);
  return reading.ok ? { id, convId, evaluation: reading.evaluation, createdAt } : null;
}
