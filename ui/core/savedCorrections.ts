// Corrections the learner starred, stored under one key and kept when their
// conversation is deleted.

import type { Clock } from "./ids";
import { StateCell, type Subscribable } from "./observable";
import type { Evaluation } from "./practiceClient";
import { storedTime, type SavedCorrection } from "./records";
import { StorageGuard } from "./storageGuard";
import { isObject, readSavedCorrection } from "./storedRecords";
import type { KeyValueStore } from "./stores";

export const FAVORITES_KEY = "quelvio.favorites";

export type { SavedCorrection } from "./records";

const entryId = (entry: unknown): unknown => (isObject(entry) ? entry.id : undefined);

/**
 * The saved corrections under their key. Entries that cannot be read are left out
 * and noted on the guard's `unreadable` count; writing the list keeps them as they
 * are stored.
 */
export class SavedCorrectionStore {
  readonly #storage: StorageGuard;

  constructor(storage: StorageGuard | KeyValueStore) {
    this.#storage = storage instanceof StorageGuard ? storage : new StorageGuard(storage);
  }

  /** Newest first; a missing or unreadable value is an empty list. */
  list(): SavedCorrection[] {
    const list: SavedCorrection[] = [];
    for (const entry of this.#stored()) {
      const saved = readSavedCorrection(entry);
      if (saved) list.push(saved);
      else this.#storage.unreadable.note(`${FAVORITES_KEY} ${JSON.stringify(entry)}`);
    }
    return list.sort((a, b) => storedTime(b.createdAt) - storedTime(a.createdAt));
  }

  /** The stored entries as they are. */
  #stored(): unknown[] {
    const text = this.#storage.get(FAVORITES_KEY);
    if (text === null) return [];
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      value = undefined;
    }
    if (Array.isArray(value)) return value;
    this.#storage.unreadable.note(FAVORITES_KEY);
    return [];
  }

  has(id: string): boolean {
    return this.list().some((entry) => entry.id === id);
  }

  /** Returns false when the storage refused the write; the stored list is then unchanged. */
  add(saved: SavedCorrection): boolean {
    const rest = this.#stored().filter((entry) => entryId(entry) !== saved.id);
    return this.#storage.set(FAVORITES_KEY, JSON.stringify([saved, ...rest]));
  }

  remove(id: string): boolean {
    return this.#storage.set(FAVORITES_KEY, JSON.stringify(this.#stored().filter((entry) => entryId(entry) !== id)));
  }

  clearAll(): void {
    this.#storage.remove(FAVORITES_KEY);
  }
}

/** The saved corrections as the page shows them; the state is the list, newest first. */
export class SavedCorrections implements Subscribable<readonly SavedCorrection[]> {
  readonly #store: SavedCorrectionStore;
  readonly #now: Clock;
  readonly #list: StateCell<readonly SavedCorrection[]>;

  constructor(store: SavedCorrectionStore, now: Clock = Date.now) {
    this.#store = store;
    this.#now = now;
    this.#list = new StateCell<readonly SavedCorrection[]>(store.list());
  }

  getState = (): readonly SavedCorrection[] => this.#list.getState();
  subscribe = (listener: () => void) => this.#list.subscribe(listener);

  isFavorite(messageId: string): boolean {
    return this.#list.getState().some((entry) => entry.id === messageId);
  }

  toggle(messageId: string, convId: string, evaluation: Evaluation): void {
    if (this.#store.has(messageId)) this.#store.remove(messageId);
    else this.#store.add({ id: messageId, convId, evaluation, createdAt: this.#now() });
    this.#refresh();
  }

  remove(id: string): void {
    this.#store.remove(id);
    this.#refresh();
  }

  clearAll(): void {
    this.#store.clearAll();
    this.#refresh();
  }

  #refresh(): void {
    this.#list.set(this.#store.list());
  }
}
