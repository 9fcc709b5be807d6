// A tiny observable state holder. Every store and engine of the page exposes its
// state through getState() + subscribe(), which is all useSyncExternalStore needs.

export type Listener = () => void;
export type Unsubscribe = () => void;

export interface Subscribable<T> {
  /** The current state; the same object until the next change. */
  getState(): T;
  /** Calls the listener after each change; returns the function that stops it. */
  subscribe(listener: Listener): Unsubscribe;
}

export class StateCell<T> implements Subscribable<T> {
  #state: T;
  readonly #listeners = new Set<Listener>();

  constructor(initial: T) {
    this.#state = initial;
  }

  getState = (): T => this.#state;

  subscribe = (listener: Listener): Unsubscribe => {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  };

  /** Replaces the state and tells the listeners; an identical state is no change. */
  set(next: T): void {
    if (Object.is(next, this.#state)) return;
    this.#state = next;
    for (const listener of [...this.#listeners]) listener();
  }

  update(change: (current: T) => T): void {
    this.set(change(this.#state));
  }
}
