// Writes to the page's key-value storage that may be refused (the storage is full).
// A refused write leaves the stored value as it was. The guard's state tells whether
// the latest write was refused, so the window can warn while changes are not being
// saved and drop the warning as soon as writes succeed again (for example after the
// learner deleted old conversations). A storage that learns of refusals only later
// (the native store) tells the guard through `refusals`.

import { StateCell, type Subscribable } from "./observable";
import type { KeyValueStore } from "./stores";
import { UnreadableItems } from "./unreadable";

export class StorageGuard implements Subscribable<boolean> {
  readonly kv: KeyValueStore;
  readonly #refused = new StateCell(false);
  readonly #later: boolean;
  /** Stored items the readers over this storage could not read (one count for all of them). */
  readonly unreadable = new UnreadableItems();

  /** `refusals`: true while the storage's latest write was refused, for a storage that answers later. */
  constructor(kv: KeyValueStore, refusals?: Subscribable<boolean>) {
    this.kv = kv;
    this.#later = refusals !== undefined;
    if (refusals) {
      this.#refused.set(refusals.getState());
      refusals.subscribe(() => this.#refused.set(refusals.getState()));
    }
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
      // Accepted for now; a storage that answers later clears the warning itself.
      if (!this.#later) this.#refused.set(false);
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
