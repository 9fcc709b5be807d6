// Keeps the review deck in step with its sources: a change of the saved corrections, or
// a conversation added or deleted, brings the deck up to date with the whole history.
// A turn added to a stored conversation does not (it would reread every record after
// every turn): its mistakes join at the next start or when the review opens.

import type { HistoryState } from "./history";
import type { Subscribable, Unsubscribe } from "./observable";
import type { Conversation, SavedCorrection } from "./records";
import type { ReviewDeck } from "./reviewDeck";

export interface DeckSources {
  deck: Pick<ReviewDeck, "sync">;
  history: Subscribable<HistoryState> & { loadAll(): Conversation[] };
  saved: Subscribable<readonly SavedCorrection[]>;
}

// Sorted: storing a turn moves its conversation to the front of the list.
const idsOf = (state: HistoryState): string =>
  state.list
    .map((summary) => summary.id)
    .sort()
    .join("\n");

/** Returns the function that brings the deck up to date now, and the one that stops following. */
export function followSources({ deck, history, saved }: DeckSources): { syncNow: () => void; stop: Unsubscribe } {
  const syncNow = () => deck.sync(history.loadAll(), saved.getState());
  let ids = idsOf(history.getState());
  let list = saved.getState();
  const stops = [
    history.subscribe(() => {
      const next = idsOf(history.getState());
      if (next === ids) return;
      ids = next;
      syncNow();
    }),
    saved.subscribe(() => {
      if (saved.getState() === list) return;
      list = saved.getState();
      syncNow();
    }),
  ];
  return { syncNow, stop: () => stops.forEach((stop) => stop()) };
}
