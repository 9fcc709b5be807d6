/** Shown when the speech model could not be fetched (any failure of prepare_stt). */
export const DOWNLOAD_FAILED = "Couldn't download the speech model. Check your connection.";

/**
 * The text shown for a failure: an error object (such as the web view's refusal of
 * the microphone) speaks for itself; native failures arrive as plain strings and are
 * replaced by the caller's own text.
 */
export function failureText(reason: unknown, fallback: string): string {
  if (reason instanceof Error && reason.message) return reason.message;
  if (typeof DOMException !== "undefined" && reason instanceof DOMException && reason.message) return reason.message;
  return fallback;
}

/** The state with `change` applied; the same object when nothing differs, so no one is told. */
export function patched<S extends object>(current: S, change: Partial<S>): S {
  const keys = Object.keys(change) as Array<keyof S>;
  if (keys.every((key) => Object.is(current[key], change[key]))) return current;
  return { ...current, ...change };
}
