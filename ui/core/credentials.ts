// The operating system's credential store, reached through the native credential
// commands. When the native store cannot be used (no keyring, a locked keyring that
// does not answer), values written during this run are kept in memory so the
// running session still works; they are gone when the application closes. Nothing
// of them is written to other storage or to the console.
import type { Bridge } from "./bridge";
import type { CredentialStore } from "./stores";

export function nativeCredentialStore(bridge: Pick<Bridge, "invoke">): CredentialStore {
  // Keys written or removed while the native store failed; null marks a removal, so
  // a value the native store still holds is not read back after it was removed.
  const fallback = new Map<string, string | null>();

  return {
    async get(key) {
      if (fallback.has(key)) return fallback.get(key) ?? null;
      try {
        return await bridge.invoke("credential_get", { key });
      } catch {
        return null;
      }
    },
    async set(key, value) {
      try {
        await bridge.invoke("credential_set", { key, value });
        fallback.delete(key);
      } catch {
        fallback.set(key, value);
      }
    },
    async remove(key) {
      try {
        await bridge.invoke("credential_remove", { key });
        fallback.delete(key);
      } catch {
        fallback.set(key, null);
      }
    },
  };
}
