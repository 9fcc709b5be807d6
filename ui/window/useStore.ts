import { useCallback, useSyncExternalStore } from "react";

/** Anything that holds a state snapshot and tells when it changed. */
export interface Observable<S> {
  subscribe(listener: () => void): () => void;
  getState(): S;
}

/** The current snapshot of a store; the component re-renders when the store says it changed. */
export function useStore<S>(store: Observable<S>): S {
  // Bound here so stores written as classes work as well as plain objects.
  const subscribe = useCallback((listener: () => void) => store.subscribe(listener), [store]);
  const getState = useCallback(() => store.getState(), [store]);
  return useSyncExternalStore(subscribe, getState, getState);
}
