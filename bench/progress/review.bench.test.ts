// The review deck over 1,000 stored conversations of 20 turns, printed and never compared
// with a target: extracting the cards from records in memory, the whole sync the window
// runs when idle (every record read back from storage, extraction, storing the deck), and
// opening a review (the cards due and a session over them) for the deck of that history
// and for one of 2,000 saved corrections. Run with bench/progress/run.sh.
// The checks only make sure each figure measured what it names.
import { afterAll, expect, it } from "vitest";
import { ConversationStore } from "../../ui/core/history";
import type { Conversation, SavedCorrection } from "../../ui/core/records";
import { extractCards } from "../../ui/core/reviewCards";
import { ReviewDeck } from "../../ui/core/reviewDeck";
import { ReviewSession } from "../../ui/core/reviewSession";
import { StorageGuard } from "../../ui/core/storageGuard";
import { memoryKeyValueStore } from "../../ui/core/stores";
// @ts-expect-error: a plain JavaScript module shared with the web view benchmark.
import { CONVERSATIONS, TURNS, storedHistory } from "./history.mjs";

const GOAL_MS = 100;
const RUNS = 15;
const SAVED = 2000;
const report: string[] = [];
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const share = (ms: number) => `${ms.toFixed(1)} ms (${((ms / GOAL_MS) * 100).toFixed(0)} % of the ${GOAL_MS} ms goal)`;

function timed(run: () => void): number {
  run(); // warm-up
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    run();
    times.push(performance.now() - start);
  }
  return median(times);
}

afterAll(() => {
  console.log(
    [`Review deck, ${CONVERSATIONS} conversations of ${TURNS} turns (node ${process.version}, median of ${RUNS}):`, ...report].join("\n"),
  );
});

it("extracting the cards, the idle sync, and opening a review", () => {
  const records = storedHistory() as Conversation[];
  const cards = extractCards(records, []);
  expect(cards.length).toBeGreaterThan(0);
  const extract = timed(() => extractCards(records, []));

  const kv = memoryKeyValueStore();
  const guard = new StorageGuard(kv);
  const store = new ConversationStore(guard);
  for (const record of records) store.save(record);
  const deck = new ReviewDeck({ storage: guard, now: () => Date.UTC(2026, 2, 2, 10) });
  const sync = timed(() => deck.sync(store.loadAll(), []));
  expect(deck.getState().due).toBe(cards.length);
  const open = timed(() => new ReviewSession(deck).getState());

  // A large deck: 2,000 saved corrections, of which the daily limit lets 10 new ones in.
  const saved: SavedCorrection[] = records.flatMap((record) =>
    Object.entries(record.evaluations)
      .slice(0, 2)
      .map(([id, evaluation]) => ({ id, convId: record.id, evaluation, createdAt: record.createdAt })),
  );
  expect(saved).toHaveLength(SAVED);
  const big = new ReviewDeck({ storage: memoryKeyValueStore(), now: () => Date.UTC(2026, 2, 2, 10) });
  big.sync([], saved);
  const bigStored = new ReviewDeck({ storage: new StorageGuard(memoryKeyValueStore()), now: () => Date.UTC(2026, 2, 2, 10) });
  expect(new ReviewSession(big).getState().total).toBe(10);
  const openBig = timed(() => new ReviewSession(big).getState());
  const syncBig = timed(() => bigStored.sync([], saved));

  report.push(
    `  extractCards (${cards.length} cards): ${share(extract)}`,
    `  idle sync: loadAll + extract + store the deck: ${share(sync)}`,
    `  opening the review (cards due, the session): ${share(open)}`,
    `  ${SAVED} saved corrections: sync ${share(syncBig)}, opening ${share(openBig)}`,
  );
});
