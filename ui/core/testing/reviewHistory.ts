// A small stored history for the review tests: conversations with evaluated learner
// turns, written through the real stores.

import { ConversationStore } from "../history";
import type { Conversation, Evaluation, Issue } from "../records";
import { SavedCorrectionStore } from "../savedCorrections";
import { StorageGuard } from "../storageGuard";
import { memoryKeyValueStore } from "../stores";

export function issue(span: string, suggestion: string, severity = "high", type = "grammar"): Issue {
  return { type, severity, span, suggestion, explanation: `Say "${suggestion}".` };
}

export function evaluation(original: string, corrected: string, issues: Issue[], natural?: string): Evaluation {
  return { original, corrected, issues, english: true, ...(natural ? { native_alternative: natural } : {}) };
}

/** A conversation of one learner turn per evaluation; message ids are `<id>-<n>`. */
export function conversation(id: string, evaluations: Evaluation[], createdAt = 1_700_000_000_000): Conversation {
  const record: Conversation = { id, title: id, createdAt, updatedAt: createdAt, messages: [], evaluations: {} };
  evaluations.forEach((entry, n) => {
    const messageId = `${id}-${n}`;
    record.messages.push({ id: messageId, role: "user", content: entry.original });
    record.messages.push({ id: `${messageId}-reply`, role: "assistant", content: "Tell me more." });
    record.evaluations[messageId] = entry;
  });
  return record;
}

/** The stores over one memory key-value store, seeded with the given conversations. */
export function seededStores(records: Conversation[]) {
  const kv = memoryKeyValueStore();
  const guard = new StorageGuard(kv);
  const conversations = new ConversationStore(guard);
  for (const record of records) conversations.save(record);
  return { kv, guard, conversations, saved: new SavedCorrectionStore(guard) };
}
