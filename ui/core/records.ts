// The records the engine, the history, the saved corrections and the statistics
// share. Kept apart from all of them so none has to import another for a type.

export type IssueType = "grammar" | "vocabulary" | "naturalness" | "pronunciation";
export type Severity = "high" | "medium" | "low";

export interface Issue {
  type: IssueType | string;
  severity: Severity | string;
  span: string;
  suggestion: string;
  explanation: string;
}

/** The service's verdict on one learner turn, as readEvaluation (evaluation.ts) lets it through. */
export interface Evaluation {
  original: string;
  english?: boolean;
  native_alternative?: string;
  corrected: string;
  issues: Issue[];
}

export interface Message {
  id: string;
  role: "user" | "assistant";
  content: string;
  /** Only on the partner message of a turn: true while its reply streams. Never stored. */
  streaming?: boolean;
}

export type EvalState = { status: "loading" } | { status: "done"; result: Evaluation } | { status: "error"; message: string };

/** A message as it is stored: without its streaming flag. */
export interface StoredMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
}

export interface Conversation {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  messages: StoredMessage[];
  evaluations: Record<string, Evaluation>;
  systemPrompt?: string;
}

export interface ConversationSummary {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
}

/** A record as `open` gives it: stored evaluations that cannot be shown come apart, with their problem. */
export type OpenedConversation = Conversation & { unreadableEvaluations?: Record<string, string> };

export interface SavedCorrection {
  /** The learner message whose evaluation was saved. */
  id: string;
  convId: string;
  evaluation: Evaluation;
  createdAt: number;
}

/** A stored time, or 0 when the stored value is not a number. */
export const storedTime = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
