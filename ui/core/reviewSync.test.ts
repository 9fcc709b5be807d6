import { describe, expect, it } from "vitest";
import { ConversationHistory } from "./history";
import { ReviewDeck } from "./reviewDeck";
import { followSources } from "./reviewSync";
import { SavedCorrections } from "./savedCorrections";
import { conversation, evaluation, issue, seededStores } from "./testing/reviewHistory";

describe("followSources", () => {
  it("brings the deck up to date when a conversation is deleted or a correction starred, not on every turn", () => {
    const goed = evaluation("I goed home", "I went home", [issue("goed", "went")]);
    const stores = seededStores([conversation("a", [goed]), conversation("b", [goed])]);
    const history = new ConversationHistory({ store: stores.conversations, newId: () => "new" });
    const saved = new SavedCorrections(stores.saved);
    const deck = new ReviewDeck({ storage: stores.guard, now: () => Date.UTC(2026, 2, 2) });
    let syncs = 0;
    const counted = { sync: (...args: Parameters<ReviewDeck["sync"]>) => (syncs++, deck.sync(...args)) };
    const { syncNow, stop } = followSources({ deck: counted, history, saved });

    syncNow();
    expect(deck.dueCards().map((card) => card.id)).toEqual(["mistake:goed → went"]);

    // A turn stored in an existing conversation rereads nothing.
    const record = stores.conversations.load("a")!;
    history.persist(record.messages, record.evaluations, null, "a");
    expect(syncs).toBe(1);

    saved.toggle("a-0", "a", goed);
    expect(deck.dueCards().map((card) => card.id)).toEqual(["saved:a-0", "mistake:goed → went"]);

    history.remove("b");
    expect(deck.dueCards().map((card) => card.id)).toEqual(["saved:a-0"]);

    saved.toggle("a-0", "a", goed);
    expect(deck.getState().due).toBe(0);
    expect(syncs).toBe(4);

    stop();
    saved.toggle("a-0", "a", goed);
    expect(syncs).toBe(4);
  });

  it("syncs that can wait run later, several requests as one", () => {
    const goed = evaluation("I goed home", "I went home", [issue("goed", "went")]);
    const stores = seededStores([conversation("a", [goed]), conversation("b", [goed])]);
    const history = new ConversationHistory({ store: stores.conversations, newId: () => "new" });
    const saved = new SavedCorrections(stores.saved);
    const deck = new ReviewDeck({ storage: stores.guard, now: () => Date.UTC(2026, 2, 2) });
    const queued: Array<() => void> = [];
    const follower = followSources({ deck, history, saved, later: (run) => queued.push(run) });

    follower.syncSoon();
    saved.toggle("a-0", "a", goed);
    history.remove("b");
    expect([queued.length, deck.getState().due]).toEqual([1, 0]);
    queued.shift()!();
    expect(deck.dueCards().map((card) => card.id)).toEqual(["saved:a-0"]);

    follower.syncSoon();
    follower.stop();
    saved.toggle("a-0", "a", goed);
    queued.forEach((run) => run());
    expect(deck.getState().due).toBe(1); // stopped: the queued sync did nothing
  });
});
