// Writes to the page's key-value storage that may be refused (the storage is full).
// A refused write leaves the stored value as it was; the guard remembers which keys
// hold stale data so the window can warn that changes are not being saved.

import { StateCell, type Subscribable } from "./observable";
import type { KeyValueStore } from "./stores";

export class StorageGuard implements Subscribable<boolean> {
  readonly kv: KeyValueStore;
  readonly #refusedKeys = new Set<string>();
  readonly #refused = new StateCell(false);

  constructor(kv: KeyValueStore) {
    this.kv = kv;
  }

  /** True while at least one key's latest write was refused. */
  getState = (): boolean => this.#refused.getState();
  subscribe = this.#refused.subscribe;

  get(key: string): string | null {
    return this.kv.get(key);
  }

  /** Writes the value; returns false (and keeps the old value) when the storage refuses. */
  set(key: string, value: string): boolean {
    try {
      this.kv.set(key, value);
      this.#refusedKeys.delete(key);
      return true;
    } catch {
      this.#refusedKeys.add(key);
      return false;
    } finally {
      this.#refused.set(this.#refusedKeys.size > 0);
    }
  }

  remove(key: string): void {
    this.kv.remove(key);
    this.#refusedKeys.delete(key);
    this.#refused.set(this.#refusedKeys.size > 0);
  }
}

/** Shown while the storage refuses writes. */
export const NOT_SAVED_WARNING = "Storage is full — new changes are not being saved.";
