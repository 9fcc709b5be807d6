// The operating system's credential store, reached through the native credential
// commands. When the native store cannot be used (no keyring, a locked keyring that
// does not answer), values written during this run are kept in memory so the
// running session still works; they are gone when the application closes. Nothing
// of them is written to other storage or to the console.
//
// A keyring that does not answer costs each call the native time limit. So reads go
// one at a time, and once one has failed the store is not asked again in this run:
// a stuck keyring costs one wait, not one per request.
import type { Bridge } from "./bridge";
import { StateCell, type Subscribable } from "./observable";
import type { CredentialStore } from "./stores";

/** Shown in the sign-in dialog while a sign-in or token lives in memory only. */
export const NOT_STORED_TEXT = "Your sign-in could not be saved in the system keyring; it lasts until Quelvio closes.";

export interface NativeCredentialStore extends CredentialStore {
  /** True once a value written in this run could not be stored and lives in memory only. */
  readonly keptInMemory: Subscribable<boolean>;
}

export function nativeCredentialStore(bridge: Pick<Bridge, "invoke">): NativeCredentialStore {
  // Keys written or removed while the native store failed; null marks a removal, so
  // a value the native store still holds is not read back after it was removed.
  const fallback = new Map<string, string | null>();
  const keptInMemory = new StateCell(false);
  let failed = false;
  let reads: Promise<unknown> = Promise.resolve();

  const keep = (key: string, value: string | null) => {
    fallback.set(key, value);
    if (value !== null) keptInMemory.set(true);
  };

  return {
    keptInMemory,
    get(key) {
      const read = reads.then(async () => {
        if (fallback.has(key)) return fallback.get(key) ?? null;
        if (failed) return null;
        try {
          return await bridge.invoke("credential_get", { key });
        } catch {
          failed = true;
          return null;
        }
      });
      reads = read;
      return read;
    },
    async set(key, value) {
      if (failed) {
        keep(key, value);
        return;
      }
      try {
        await bridge.invoke("credential_set", { key, value });
        fallback.delete(key);
      } catch {
        failed = true;
        keep(key, value);
      }
    },
    async remove(key) {
      if (failed) {
        keep(key, null);
        return;
      }
      try {
        await bridge.invoke("credential_remove", { key });
        fallback.delete(key);
      } catch {
        failed = true;
        keep(key, null);
      }
    },
  };
}
