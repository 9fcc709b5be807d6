// Writes to the page's key-value storage that may be refused (the storage is full).
// A refused write leaves the stored value as it was. The guard's state tells whether
// the latest write was refused, so the window can warn while changes are not being
// saved and drop the warning as soon as writes succeed again (for example after the
// learner deleted old conversations).

import { StateCell, type Subscribable } from "./observable";
import type { KeyValueStore } from "./stores";
import { UnreadableItems } from "./unreadable";

export class StorageGuard implements Subscribable<boolean> {
  readonly kv: KeyValueStore;
  readonly #refused = new StateCell(false);
  /** Stored items the readers over this storage could not read (one count for all of them). */
  readonly unreadable = new UnreadableItems();

  constructor(kv: KeyValueStore) {
    this.kv = kv;
  }

  /** True while the latest write was refused. */
  getState = (): boolean => this.#refused.getState();
  subscribe = this.#refused.subscribe;

  get(key: string): string | null {
    return this.kv.get(key);
  }

  /** Writes the value; returns false (and keeps the old value) when the storage refuses. */
  set(key: string, value: string): boolean {
    try {
      this.kv.set(key, value);
      this.#refused.set(false);
      return true;
    } catch {
      this.#refused.set(true);
      return false;
    }
  }

  remove(key: string): void {
    this.kv.remove(key);
  }
}

/** Shown while the storage refuses writes. */
export const NOT_SAVED_WARNING = "Storage is full — new changes are not being saved.";
