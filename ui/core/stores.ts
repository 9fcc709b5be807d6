// The two kinds of storage the page uses. Both are injected, so every module that
// stores something can be tested with the in-memory versions below.

/** The page's persistent key-value storage (the native store in the shell, `nativeStore.ts`). */
export interface KeyValueStore {
  get(key: string): string | null;
  /**
   * Throws when the storage refuses the write at once (for example, the quota is full).
   * A storage that learns of a refusal only later tells the StorageGuard instead.
   */
  set(key: string, value: string): void;
  remove(key: string): void;
}

/** The operating system's credential store, reached through native commands. */
export interface CredentialStore {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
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
