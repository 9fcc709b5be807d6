// Keeps the review deck in step with its sources: a change of the saved corrections, or
// a conversation added or deleted, brings the deck up to date with the whole history.
// A turn added to a stored conversation does not (it would reread every record after
// every turn): its mistakes join at the next sync (the next start, opening the review,
// or another change of the sources).

import type { HistoryState } from "./history";
import type { Subscribable, Unsubscribe } from "./observable";
import type { Conversation, SavedCorrection } from "./records";
import type { ReviewDeck } from "./reviewDeck";

export interface DeckSources {
  deck: Pick<ReviewDeck, "sync">;
  history: Subscribable<HistoryState> & { loadAll(): Conversation[] };
  saved: Subscribable<readonly SavedCorrection[]>;
  /**
   * Runs a sync that can wait (the window: when the page is idle, since reading a long
   * history back takes a while); by default at once.
   */
  later?: (run: () => void) => void;
}

// Sorted: storing a turn moves its conversation to the front of the list.
const idsOf = (state: HistoryState): string =>
  state.list
    .map((summary) => summary.id)
    .sort()
    .join("\n");

export interface SourceFollower {
  /** Brings the deck up to date now. */
  syncNow: () => void;
  /** Brings the deck up to date through `later`; requests made meanwhile share the one sync. */
  syncSoon: () => void;
  stop: Unsubscribe;
}

export function followSources({ deck, history, saved, later = (run) => run() }: DeckSources): SourceFollower {
  const syncNow = () => deck.sync(history.loadAll(), saved.getState());
  let pending = false;
  let stopped = false;
  const syncSoon = () => {
    if (pending || stopped) return;
    pending = true;
    later(() => {
      pending = false;
      if (!stopped) syncNow();
    });
  };
  let ids = idsOf(history.getState());
  let list = saved.getState();
  const stops = [
    history.subscribe(() => {
      const next = idsOf(history.getState());
      if (next === ids) return;
      ids = next;
      syncSoon();
    }),
    saved.subscribe(() => {
      if (saved.getState() === list) return;
      list = saved.getState();
      syncSoon();
    }),
  ];
  return {
    syncNow,
    syncSoon,
    stop: () => {
      stopped = true;
      stops.forEach((stop) => stop());
    },
  };
}
