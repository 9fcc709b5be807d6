import { Rating } from "ts-fsrs";
import { describe, expect, it } from "vitest";
import { GRADES } from "./answerCheck";
import { FAVORITES_KEY } from "./savedCorrections";
import { INDEX_KEY } from "./history";
import { REVIEW_CARDS_KEY, REVIEW_LOG_KEY, ReviewDeck } from "./reviewDeck";
import { SETTINGS_KEY } from "./settings";
import { conversation, evaluation, issue, seededStores } from "./testing/reviewHistory";

const DAY = 86_400_000;
const START = Date.UTC(2026, 2, 2, 10); // 10:00 on 2 March 2026

/** `count` different mistakes, each made twice, in two conversations. */
function history(count: number) {
  const turns = Array.from({ length: count }, (_, n) => evaluation(`I goed ${n}`, `I went ${n}`, [issue(`goed ${n}`, `went ${n}`)]));
  return seededStores([conversation("a", turns), conversation("b", turns)]);
}

function deckOver(stores: ReturnType<typeof history>, clock: { now: number }, limit = 10) {
  const deck = new ReviewDeck({ storage: stores.guard, now: () => clock.now, dailyNewLimit: () => limit });
  deck.sync(stores.conversations.loadAll(), stores.saved.list());
  return deck;
}

describe("ReviewDeck", () => {
  it("each grade schedules the card with FSRS on the clock given", () => {
    const days = Object.fromEntries(
      GRADES.map((grade) => {
        const deck = deckOver(history(1), { now: START });
        const schedule = deck.grade(deck.dueCards()[0].id, grade)!;
        return [grade, (schedule.due - START) / DAY];
      }),
    );
    expect(days).toEqual({ [Rating.Again]: 1, [Rating.Hard]: 2, [Rating.Good]: 3, [Rating.Easy]: 8 });

    // A second Good answer on the day it is due spaces the card further; Again brings it back in a day.
    const clock = { now: START };
    const deck = deckOver(history(2), clock);
    const [first, second] = deck.dueCards().map((card) => card.id);
    deck.grade(first, Rating.Good);
    deck.grade(second, Rating.Good);
    clock.now = START + 3 * DAY;
    expect((deck.grade(first, Rating.Good)!.due - clock.now) / DAY).toBe(14);
    const lapsed = deck.grade(second, Rating.Again)!;
    expect([(lapsed.due - clock.now) / DAY, lapsed.lapses]).toEqual([1, 1]);
  });

  it("the due count falls with each answer and rises when the cards come due", () => {
    const clock = { now: START };
    const deck = deckOver(history(3), clock);
    const counts: number[] = [deck.getState().due];
    deck.subscribe(() => counts.push(deck.getState().due));
    const [right, wrong, untouched] = deck.dueCards().map((card) => card.id);
    deck.grade(right, Rating.Good);
    deck.grade(wrong, Rating.Again);
    expect(counts).toEqual([3, 2, 1]);

    clock.now = START + DAY;
    deck.refresh();
    expect(deck.dueCards().map((card) => card.id)).toEqual([wrong, untouched]);
    clock.now = START + 3 * DAY;
    deck.refresh();
    expect(deck.getState().due).toBe(3);
  });

  it("brings in no more new cards a day than the limit, and more the next day", () => {
    const clock = { now: START };
    const stores = history(5);
    const deck = deckOver(stores, clock, 2);
    expect(deck.getState().due).toBe(2);
    for (const card of deck.dueCards()) deck.grade(card.id, Rating.Easy);
    expect(deck.getState().due).toBe(0);

    // A deck opened again the same day remembers what was introduced.
    const again = deckOver(stores, clock, 2);
    expect(again.getState().due).toBe(0);
    expect(deckOver(stores, clock, 3).getState().due).toBe(1);

    clock.now = START + DAY;
    again.refresh();
    expect(again.getState().due).toBe(2);
    expect(deckOver(stores, clock, 0).getState().due).toBe(0);
  });

  it("keeps schedules across a restart and drops the cards whose source is gone", () => {
    const clock = { now: START };
    const stores = history(2);
    stores.saved.add({ id: "a-0", convId: "a", evaluation: stores.conversations.load("a")!.evaluations["a-0"], createdAt: 1 });
    const deck = deckOver(stores, clock);
    expect(deck.dueCards().map((card) => card.id)).toEqual(["saved:a-0", "mistake:goed 0 → went 0", "mistake:goed 1 → went 1"]);
    const scheduled = deck.grade("mistake:goed 1 → went 1", Rating.Good);

    const restarted = deckOver(stores, clock);
    expect(restarted.schedule("mistake:goed 1 → went 1")).toEqual(scheduled);
    expect(restarted.getState().due).toBe(2);

    stores.conversations.remove("b");
    stores.saved.remove("a-0");
    restarted.sync(stores.conversations.loadAll(), stores.saved.list());
    expect(restarted.getState().due).toBe(0);
    expect(JSON.parse(stores.kv.get(REVIEW_CARDS_KEY)!)).toEqual([]);

    // The mistake made twice again comes back as a new card, without its old schedule.
    stores.conversations.save(conversation("b", [evaluation("I goed 1", "I went 1", [issue("goed 1", "went 1")])]));
    restarted.sync(stores.conversations.loadAll(), stores.saved.list());
    expect(restarted.schedule("mistake:goed 1 → went 1")).toMatchObject({ reps: 0 });
  });

  it("writes only its own keys", () => {
    const stores = history(1);
    stores.kv.set(SETTINGS_KEY, '{"vadPause":2}');
    const before = new Map(stores.kv.data);
    const deck = deckOver(stores, { now: START });
    deck.grade(deck.dueCards()[0].id, Rating.Good);
    const changed = [...stores.kv.data.keys()].filter((key) => stores.kv.data.get(key) !== before.get(key));
    expect(changed.sort()).toEqual([REVIEW_CARDS_KEY, REVIEW_LOG_KEY]);
    expect([INDEX_KEY, FAVORITES_KEY, SETTINGS_KEY].map((key) => stores.kv.get(key))).toEqual(
      [INDEX_KEY, FAVORITES_KEY, SETTINGS_KEY].map((key) => before.get(key) ?? null),
    );
  });

  it("reads damaged stored values as an empty deck", () => {
    const stores = history(1);
    stores.kv.set(REVIEW_CARDS_KEY, "{not json");
    stores.kv.set(REVIEW_LOG_KEY, JSON.stringify([{ id: 1 }, "x"]));
    const deck = new ReviewDeck({ storage: stores.guard, now: () => START });
    expect(deck.getState().due).toBe(0);
    expect(deck.progress()).toMatchObject({ cards: 0, reviews: 0 });
    stores.kv.set(REVIEW_CARDS_KEY, JSON.stringify([{ card: { id: "x" }, schedule: { due: "soon" } }]));
    expect(new ReviewDeck({ storage: stores.guard, now: () => START }).dueCards()).toEqual([]);
  });

  it("reports cards learned, due today and the retention of the last 30 days", () => {
    const clock = { now: START };
    const deck = deckOver(history(4), clock);
    expect(deck.progress()).toEqual({ cards: 4, learned: 0, dueToday: 4, retention: null, reviews: 0 });
    const ids = deck.dueCards().map((card) => card.id);
    deck.grade(ids[0], Rating.Good);
    deck.grade(ids[1], Rating.Again);
    deck.grade(ids[2], Rating.Hard);
    // Answers to new cards test no recall yet.
    expect(deck.progress()).toMatchObject({ learned: 2, dueToday: 1, retention: null, reviews: 3 });

    clock.now = START + 3 * DAY;
    deck.grade(ids[0], Rating.Good);
    deck.grade(ids[1], Rating.Again);
    deck.grade(ids[2], Rating.Easy);
    expect(deck.progress()).toMatchObject({ learned: 2, retention: 67, reviews: 6 });

    clock.now = START + 34 * DAY;
    expect(deck.progress()).toMatchObject({ retention: null, reviews: 0 });
  });
});
