// The page's stored data in the native store (a SQLite file of the application data
// folder) instead of the web view's storage, which can vanish without a word on a full
// disk. The whole store is loaded once at start; reads come from memory, and every
// change is sent to the native side at once, in order, batched per turn of the event
// loop. A refused write keeps the change in memory and is sent again with the next
// one (and on a timer), so nothing the learner did is dropped while the disk is full.

import type { Bridge, StoreOp, StoreSnapshot } from "./bridge";
import { StateCell, type Subscribable } from "./observable";
import type { KeyValueStore } from "./stores";

export type { StoreOp, StoreSnapshot } from "./bridge";

/** The native store's three commands. */
export interface StoreCommands {
  load(): Promise<StoreSnapshot>;
  write(ops: StoreOp[]): Promise<unknown>;
  import(entries: Record<string, string>): Promise<StoreSnapshot>;
}

export function storeCommands(invoke: Bridge["invoke"]): StoreCommands {
  return {
    load: () => invoke("store_load", {}),
    write: (ops) => invoke("store_write", { ops }),
    import: (entries) => invoke("store_import", { entries }),
  };
}

/**
 * The keys the page keeps in the web view's storage in versions before the native
 * store: settings, voice, welcome flag, saved corrections, the history's index, and
 * every conversation under the record prefix. Secrets that an old version left there
 * (`quelvio.auth.*`) are not among them: they never go into the store's file.
 */
export const IMPORTED_KEYS: readonly string[] = [
  "quelvio.settings",
  "quelvio.voice",
  "quelvio.welcome.seen",
  "quelvio.favorites",
  "quelvio.conv.index",
];
export const IMPORTED_PREFIX = "quelvio.conv.";

/** The page's own entries of the web view's storage; a value the store cannot hold stays behind. */
export function webStorageEntries(storage: Storage): Record<string, string> {
  const entries: Record<string, string> = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null || !(IMPORTED_KEYS.includes(key) || key.startsWith(IMPORTED_PREFIX))) continue;
    const value = storage.getItem(key);
    if (value !== null && !value.includes("\0") && !key.includes("\0")) entries[key] = value;
  }
  return entries;
}

/** The first wait before a refused change is sent again; it doubles up to the last. */
export const RETRY_FIRST_MS = 5_000;
export const RETRY_MOST_MS = 60_000;

export interface NativeStoreOptions {
  /** Runs the sending of the changes made so far; by default once the current task is done. */
  schedule?: (send: () => void) => void;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  /** Where the native store kept a damaged file it found at this start, if it did. */
  damagedCopy?: string;
}

interface Unsaved {
  value: string | null; // null: removed
  version: number;
}

export class NativeKeyValueStore implements KeyValueStore {
  readonly #values: Map<string, string>;
  readonly #write: (ops: StoreOp[]) => Promise<unknown>;
  /** Changes the native store has not confirmed yet, each with the version that made it. */
  readonly #unsaved = new Map<string, Unsaved>();
  readonly #refused: StateCell<boolean>;
  readonly #reason: StateCell<string | null>;
  /** Where a damaged file found at this start was kept; null when none was. */
  readonly damagedCopy: string | null;
  readonly #schedule: (send: () => void) => void;
  readonly #setTimer: (run: () => void, ms: number) => unknown;
  readonly #clearTimer: (timer: unknown) => void;
  #version = 0;
  #scheduled = false;
  #sent = 0;
  #answered = 0;
  #retryTimer: unknown = null;
  #retryMs = RETRY_FIRST_MS;

  /**
   * `refusal`: why the store cannot be written from the start (the warning shows at
   * once), or none.
   */
  constructor(
    entries: Record<string, string>,
    write: (ops: StoreOp[]) => Promise<unknown>,
    refusal?: string,
    options: NativeStoreOptions = {},
  ) {
    this.#values = new Map(Object.entries(entries));
    this.#write = write;
    this.#refused = new StateCell(refusal !== undefined);
    this.#reason = new StateCell(refusal ?? null);
    this.damagedCopy = options.damagedCopy ?? null;
    this.#schedule = options.schedule ?? ((send) => queueMicrotask(send));
    this.#setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.#clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  }

  /** True while the latest write was refused (or the store could not be written at start). */
  get refused(): Subscribable<boolean> {
    return this.#refused;
  }

  /** Why the latest write was refused, in the native store's words; null while writes go through. */
  get refusalReason(): Subscribable<string | null> {
    return this.#reason;
  }

  get(key: string): string | null {
    return this.#values.get(key) ?? null;
  }

  /** Every key held, as the page sees them now. */
  keys(): string[] {
    return [...this.#values.keys()];
  }

  /** Never throws: a refusal comes later, through `refused`. */
  set(key: string, value: string): void {
    if (this.#values.get(key) === value && !this.#unsaved.has(key)) return;
    this.#values.set(key, value);
    this.#change(key, value);
  }

  remove(key: string): void {
    if (!this.#values.has(key) && !this.#unsaved.has(key)) return;
    this.#values.delete(key);
    this.#change(key, null);
  }

  #change(key: string, value: string | null): void {
    // Re-inserted, so the batch keeps the order in which keys last changed.
    this.#unsaved.delete(key);
    this.#unsaved.set(key, { value, version: ++this.#version });
    if (this.#scheduled) return;
    this.#scheduled = true;
    this.#schedule(this.#send);
  }

  /**
   * Sends every unconfirmed change, also those of a batch still on its way: each batch
   * then holds all changes since the last confirmed one, so whatever the native store
   * holds is the page's data as of one moment, never a mix.
   */
  #send = (): void => {
    this.#scheduled = false;
    if (this.#retryTimer !== null) {
      this.#clearTimer(this.#retryTimer);
      this.#retryTimer = null;
    }
    if (this.#unsaved.size === 0) return;
    const batch = [...this.#unsaved].map(([key, change]) => ({ key, ...change }));
    const ops: StoreOp[] = batch.map(({ key, value }) => (value === null ? { key, remove: true } : { key, value }));
    const number = ++this.#sent;
    let written: Promise<unknown>;
    try {
      written = this.#write(ops);
    } catch (reason) {
      written = Promise.reject(reason);
    }
    written.then(
      () => {
        for (const { key, version } of batch) {
          if (this.#unsaved.get(key)?.version === version) this.#unsaved.delete(key);
        }
        if (this.#newest(number)) {
          this.#retryMs = RETRY_FIRST_MS;
          this.#reason.set(null);
          this.#refused.set(false);
        }
      },
      (reason: unknown) => {
        if (!this.#newest(number)) return;
        this.#reason.set(reasonText(reason));
        this.#refused.set(true);
        this.#retryLater();
      },
    );
  };

  /** Whether the answer to batch `number` is the newest one so far (answers come in order). */
  #newest(number: number): boolean {
    if (number < this.#answered) return false;
    this.#answered = number;
    return true;
  }

  #retryLater(): void {
    if (this.#retryTimer !== null || this.#unsaved.size === 0) return;
    const wait = this.#retryMs;
    this.#retryMs = Math.min(this.#retryMs * 2, RETRY_MOST_MS);
    this.#retryTimer = this.#setTimer(() => {
      this.#retryTimer = null;
      this.#send();
    }, wait);
  }
}

function reasonText(reason: unknown): string | null {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return null;
}

/** Read from the native store when it can be; never written, so it cannot spoil what is stored. */
export const NOT_LOADED = "the stored data could not be loaded";

/**
 * The store of this run: the native snapshot, after a one-time import of the web view's
 * storage of an older version (`webStorage` is read only then; it is never written or
 * cleared). When the import cannot be written its entries are used from memory and the
 * import is tried again at the next start. Rejects when the native store cannot be
 * loaded at all; see `unsavedMemoryStore`.
 */
export async function openNativeStore(
  commands: StoreCommands,
  webStorage: () => Storage,
  options?: NativeStoreOptions,
): Promise<NativeKeyValueStore> {
  let snapshot = await commands.load();
  if (!snapshot.imported) {
    let old: Record<string, string> | null = null;
    try {
      old = webStorageEntries(webStorage());
    } catch {
      // Unreadable this time: the import waits for a start that can read it.
    }
    if (old !== null) {
      let after: StoreSnapshot | null = null;
      try {
        after = await commands.import(old);
      } catch {
        // Kept from memory below.
      }
      if (after?.imported) snapshot = after;
      else
        snapshot = {
          ...(after ?? snapshot),
          entries: { ...old, ...(after ?? snapshot).entries },
          writable: false,
          error: after?.error ?? snapshot.error ?? "the earlier data could not be stored",
        };
    }
  }
  const refusal = snapshot.writable ? undefined : (snapshot.error ?? "the store cannot be written");
  return new NativeKeyValueStore(snapshot.entries, (ops) => commands.write(ops), refusal, {
    ...options,
    damagedCopy: snapshot.damagedCopy,
  });
}

/** For a run whose native store could not be loaded: everything in memory, the warning shown. */
export function unsavedMemoryStore(): NativeKeyValueStore {
  return new NativeKeyValueStore({}, () => Promise.reject(NOT_LOADED), NOT_LOADED);
}
