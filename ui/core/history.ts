// Stored conversations: one record per conversation plus an index of summaries.

import type { Clock } from "./ids";
import { StateCell, type Subscribable } from "./observable";
import type { Evaluation } from "./practiceClient";
import type { Conversation, ConversationSummary, Message, OpenedConversation, StoredMessage } from "./records";
import { StorageGuard } from "./storageGuard";
import { isObject, readConversation, readSummary } from "./storedRecords";
import type { KeyValueStore } from "./stores";

export const INDEX_KEY = "quelvio.conv.index";
export const RECORD_KEY_PREFIX = "quelvio.conv.";

export const recordKey = (id: string): string => RECORD_KEY_PREFIX + id;

export type { Conversation, ConversationSummary, OpenedConversation, StoredMessage } from "./records";
export { storedTime } from "./records";

const TITLE_LIMIT = 48;
const FILE_NAME_LIMIT = 40;

/** The title of a conversation: its first learner message, cut to 48 UTF-16 units. */
export function conversationTitle(messages: ReadonlyArray<{ role: string; content: string }>): string {
  const first = messages.find((message) => message.role === "user");
  const text = first ? first.content.trim() : "";
  if (text === "") return "New conversation";
  return text.length > TITLE_LIMIT ? text.slice(0, TITLE_LIMIT) + "…" : text;
}

export function exportFileName(title: string): string {
  const name = title.replace(/[^A-Za-z0-9_-]+/g, "_").slice(0, FILE_NAME_LIMIT);
  return (name === "" ? "conversation" : name) + ".md";
}

export const EXPORT_MEDIA_TYPE = "text/markdown";

/** The Markdown text of a stored conversation. */
export function conversationMarkdown(record: Conversation): string {
  const lines = [`# ${record.title}`, ""];
  for (const message of record.messages) {
    lines.push(`**${message.role === "user" ? "You" : "Quelvio"}:** ${message.content}`);
    const evaluation = message.role === "user" ? record.evaluations[message.id] : undefined;
    const issues = evaluation && Array.isArray(evaluation.issues) ? evaluation.issues : [];
    if (evaluation && issues.length > 0) {
      lines.push(`> Corrected: ${evaluation.corrected}`);
      for (const issue of issues) {
        lines.push(`> - (${issue.type}) ${issue.span} → ${issue.suggestion}: ${issue.explanation}`);
      }
    }
    lines.push("");
  }
  return lines.join("\n");
}

const UNPARSABLE = Symbol("unparsable");

function parse(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return UNPARSABLE;
  }
}

/** The id a stored index entry is about, readable or not. */
const entryId = (entry: unknown): unknown => (isObject(entry) ? entry.id : undefined);

/**
 * The records and the index over the key-value storage; everything is read afresh.
 * Entries and records that cannot be read are left out and noted on the guard's
 * `unreadable` count; rewriting the index keeps the entries it could not read, so
 * nothing stored is dropped because it was not understood.
 */
export class ConversationStore {
  readonly #storage: StorageGuard;
  readonly #now: Clock;

  constructor(storage: StorageGuard | KeyValueStore, now: Clock = Date.now) {
    this.#storage = storage instanceof StorageGuard ? storage : new StorageGuard(storage);
    this.#now = now;
  }

  get guard(): StorageGuard {
    return this.#storage;
  }

  /** The index, latest update first; equal times keep their stored order. */
  list(): ConversationSummary[] {
    const summaries: ConversationSummary[] = [];
    for (const entry of this.#storedIndex()) {
      const summary = readSummary(entry);
      if (summary) summaries.push(summary);
      else this.#storage.unreadable.note(`${INDEX_KEY} ${JSON.stringify(entry)}`);
    }
    return summaries.sort((a, b) => b.updatedAt - a.updatedAt);
  }

  /** The stored index entries as they are; a missing or broken index is none. */
  #storedIndex(): unknown[] {
    const index = parse(this.#storage.get(INDEX_KEY));
    if (Array.isArray(index)) return index;
    if (index !== undefined) this.#storage.unreadable.note(INDEX_KEY);
    return [];
  }

  load(id: string): OpenedConversation | null {
    const key = recordKey(id);
    const stored = parse(this.#storage.get(key));
    if (stored === undefined) return null;
    const reading = readConversation(stored);
    if (!reading) {
      this.#storage.unreadable.note(key);
      return null;
    }
    if (Object.keys(reading.unreadableEvaluations).length === 0) return reading.record;
    return { ...reading.record, unreadableEvaluations: reading.unreadableEvaluations };
  }

  loadAll(): Conversation[] {
    return this.list()
      .map((summary) => this.load(summary.id))
      .filter((record): record is Conversation => record !== null);
  }

  /**
   * Writes the record, then its summary at the front of the index. When the storage
   * refuses the record, the index is left alone, so nothing stored before is lost.
   */
  save(record: Conversation): boolean {
    if (!this.#storage.set(recordKey(record.id), JSON.stringify(record))) return false;
    return this.writeIndex({
      id: record.id,
      title: record.title,
      createdAt: record.createdAt,
      updatedAt: record.updatedAt,
    });
  }

  writeIndex(summary: ConversationSummary): boolean {
    const rest = this.#storedIndex().filter((entry) => entryId(entry) !== summary.id);
    return this.#storage.set(INDEX_KEY, JSON.stringify([summary, ...rest]));
  }

  rename(id: string, title: string): boolean {
    const record = this.load(id);
    if (!record) return true;
    const { unreadableEvaluations: _, ...stored } = record;
    return this.save({ ...stored, title, updatedAt: this.#now() });
  }

  /** Drops the summary first: if that write is refused the record stays listed and readable. */
  remove(id: string): boolean {
    const rest = this.#storedIndex().filter((entry) => entryId(entry) !== id);
    if (!this.#storage.set(INDEX_KEY, JSON.stringify(rest))) return false;
    this.#storage.remove(recordKey(id));
    return true;
  }

  /**
   * After a damaged store was read back with some of it lost: the index names the
   * records that are still there and no other, so that every listed conversation opens
   * and none that survived is missing from the list. `keys`: every stored key. Index
   * entries that cannot be read are kept, as everywhere. Returns whether it changed.
   */
  mendIndex(keys: readonly string[]): boolean {
    const stored = new Set(
      keys.filter((key) => key.startsWith(RECORD_KEY_PREFIX) && key !== INDEX_KEY).map((key) => key.slice(RECORD_KEY_PREFIX.length)),
    );
    const index = this.#storedIndex();
    const kept = index.filter((entry) => {
      const id = entryId(entry);
      return typeof id !== "string" || stored.has(id);
    });
    const named = new Set(kept.map(entryId));
    const found: ConversationSummary[] = [];
    for (const id of stored) {
      if (named.has(id)) continue;
      const record = this.load(id);
      if (record) found.push({ id, title: record.title, createdAt: record.createdAt, updatedAt: record.updatedAt });
    }
    if (kept.length === index.length && found.length === 0) return false;
    this.#storage.set(INDEX_KEY, JSON.stringify([...found, ...kept]));
    return true;
  }

  /** Removes every record the index names, readable or not, then the index. */
  clearAll(): void {
    for (const entry of this.#storedIndex()) {
      const id = entryId(entry);
      if (typeof id === "string" && id !== "") this.#storage.remove(recordKey(id));
    }
    this.#storage.remove(INDEX_KEY);
  }
}

export interface HistoryState {
  list: readonly ConversationSummary[];
  currentId: string;
  /** True while the storage refuses writes: changes are not being saved. */
  writeRefused: boolean;
  /** How many stored items (of this history and the saved corrections) could not be read. */
  unreadable: number;
}

export interface HistoryDeps {
  store: ConversationStore;
  newId: () => string;
  now?: Clock;
}

/** The conversation history the engine stores into and the sidebar lists. */
export class ConversationHistory implements Subscribable<HistoryState> {
  readonly #store: ConversationStore;
  readonly #newId: () => string;
  readonly #now: Clock;
  readonly #state: StateCell<HistoryState>;

  constructor(deps: HistoryDeps) {
    this.#store = deps.store;
    this.#newId = deps.newId;
    this.#now = deps.now ?? Date.now;
    this.#state = new StateCell<HistoryState>({
      list: this.#store.list(),
      currentId: this.#newId(),
      writeRefused: this.#store.guard.getState(),
      unreadable: this.#store.guard.unreadable.getState(),
    });
    this.#store.guard.subscribe(() => this.#state.update((state) => ({ ...state, writeRefused: this.#store.guard.getState() })));
    this.#store.guard.unreadable.subscribe(() =>
      this.#state.update((state) => ({ ...state, unreadable: this.#store.guard.unreadable.getState() })),
    );
  }

  getState = (): HistoryState => this.#state.getState();
  subscribe = (listener: () => void) => this.#state.subscribe(listener);

  get currentId(): string {
    return this.#state.getState().currentId;
  }

  /** Stores a conversation (the shown one unless another id is given); an empty one is not stored. */
  persist(
    messages: ReadonlyArray<Message | StoredMessage>,
    evaluations: Readonly<Record<string, Evaluation>>,
    partnerPrompt: string | null | undefined,
    id: string = this.currentId,
  ): void {
    if (messages.length === 0) return;
    const stored = this.#store.load(id);
    const record: Conversation = {
      id,
      title: stored && typeof stored.title === "string" ? stored.title : "",
      createdAt: stored && typeof stored.createdAt === "number" ? stored.createdAt : this.#now(),
      updatedAt: this.#now(),
      messages: messages.map(({ id, role, content }) => ({ id, role, content })),
      evaluations: { ...evaluations },
    };
    if (partnerPrompt) record.systemPrompt = partnerPrompt;
    if (record.title === "") record.title = conversationTitle(record.messages);
    this.#store.save(record);
    this.refresh();
  }

  startNew(): void {
    this.#setCurrentId(this.#newId());
  }

  /**
   * Makes the id current and returns its record. When the record is gone, the
   * current id stays, so the shown conversation keeps being stored under its own id.
   */
  open(id: string): OpenedConversation | null {
    const record = this.#store.load(id);
    if (record) this.#setCurrentId(id);
    return record;
  }

  rename(id: string, title: string): void {
    this.#store.rename(id, title.trim() || "Untitled");
    this.refresh();
  }

  remove(id: string): void {
    this.#store.remove(id);
    this.refresh();
  }

  exportMarkdown(id: string): string | null {
    const record = this.#store.load(id);
    return record ? conversationMarkdown(record) : null;
  }

  loadAll(): Conversation[] {
    return this.#store.loadAll();
  }

  clearAll(): void {
    this.#store.clearAll();
    this.#state.update((state) => ({ ...state, list: [], currentId: this.#newId() }));
  }

  refresh(): void {
    this.#state.update((state) => ({ ...state, list: this.#store.list() }));
  }

  #setCurrentId(id: string): void {
    this.#state.update((state) => ({ ...state, currentId: id }));
  }
}
