// The two kinds of storage the page uses. Both are injected, so every module that
// stores something can be tested with the in-memory versions below.

/** The web view's persistent key-value storage (localStorage in the shell). */
export interface KeyValueStore {
  get(key: string): string | null;
  /** Throws when the storage refuses the write (for example, the quota is full). */
  set(key: string, value: string): void;
  remove(key: string): void;
}

/** The operating system's credential store, reached through native commands. */
export interface CredentialStore {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
}

export function localStorageStore(storage: Storage = globalThis.localStorage): KeyValueStore {
  return {
    get: (key) => storage.getItem(key),
    set: (key, value) => storage.setItem(key, value),
    remove: (key) => storage.removeItem(key),
  };
}

export function memoryKeyValueStore(initial: Record<string, string> = {}): KeyValueStore & {
  readonly data: Map<string, string>;
} {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
  };
}

export function memoryCredentialStore(initial: Record<string, string> = {}): CredentialStore & {
  readonly data: Map<string, string>;
} {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: async (key) => data.get(key) ?? null,
    set: async (key, value) => void data.set(key, value),
    remove: async (key) => void data.delete(key),
  };
}
