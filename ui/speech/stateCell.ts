/** A snapshot that is replaced, never changed in place, and tells its subscribers. */
export class StateCell<S extends object> {
  private state: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.state = initial;
  }

  getState = (): S => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  protected set(patch: Partial<S>): void {
    let changed = false;
    for (const key of Object.keys(patch) as Array<keyof S>) {
      if (!Object.is(this.state[key], patch[key])) changed = true;
    }
    if (!changed) return;
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }
}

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
