// computeProgress over 1,000 stored conversations of 20 turns, printed and never
// compared with a target: the walk alone, and everything opening the view does before
// drawing (reading every record back from storage, then the walk). Run with
// bench/progress/run.sh. The checks only make sure each figure measured what it names.
import { afterAll, expect, it } from "vitest";
import { ConversationStore } from "../../ui/core/history";
import type { Conversation } from "../../ui/core/records";
import { computeProgress } from "../../ui/core/statistics";
import { memoryKeyValueStore } from "../../ui/core/stores";
// @ts-expect-error: a plain JavaScript module shared with the web view benchmark.
import { CONVERSATIONS, TURNS, storedHistory } from "./history.mjs";

const GOAL_MS = 100;
const RUNS = 15;
const report: string[] = [];
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function timed(run: () => void): number[] {
  run(); // warm-up
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const start = performance.now();
    run();
    times.push(performance.now() - start);
  }
  return times;
}

afterAll(() => {
  console.log(
    [`Progress statistics, ${CONVERSATIONS} conversations of ${TURNS} turns (node ${process.version}, median of ${RUNS}):`, ...report].join(
      "\n",
    ),
  );
});

it("computeProgress alone, and with every record read back from storage", () => {
  const records = storedHistory() as Conversation[];
  const report_ = computeProgress(records);
  expect(report_.userTurns).toBe(CONVERSATIONS * TURNS);
  expect(report_.conversations).toBe(CONVERSATIONS);

  const walk = median(timed(() => computeProgress(records)));

  const kv = memoryKeyValueStore();
  const store = new ConversationStore(kv);
  for (const record of records) store.save(record);
  expect(store.loadAll()).toHaveLength(CONVERSATIONS);
  const stored = [...kv.data.values()].reduce((sum, text) => sum + text.length, 0);
  const open = median(timed(() => computeProgress(store.loadAll())));

  report.push(
    `  computeProgress: ${walk.toFixed(1)} ms (${((walk / GOAL_MS) * 100).toFixed(0)} % of the ${GOAL_MS} ms goal)`,
    `  loadAll + computeProgress (${(stored / 1e6).toFixed(1)} M characters of stored JSON): ${open.toFixed(1)} ms (${((open / GOAL_MS) * 100).toFixed(0)} % of the goal)`,
    `  reading back / walking: ${(open / walk).toFixed(1)}×`,
  );
});
