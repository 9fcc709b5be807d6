import { Rating } from "ts-fsrs";
import { describe, expect, it } from "vitest";
import { ReviewDeck } from "./reviewDeck";
import { ReviewSession } from "./reviewSession";
import { conversation, evaluation, issue, seededStores } from "./testing/reviewHistory";

const START = Date.UTC(2026, 2, 2, 10);

function sitting() {
  const turns = ["goed → went", "buyed → bought", "eated → ate"].map((pair) => {
    const [wrong, right] = pair.split(" → ");
    return evaluation(`I ${wrong} it`, `I ${right} it`, [issue(wrong, right)]);
  });
  const stores = seededStores([conversation("a", turns), conversation("b", turns)]);
  const deck = new ReviewDeck({ storage: stores.guard, now: () => START });
  deck.sync(stores.conversations.loadAll(), stores.saved.list());
  const spoken: string[] = [];
  return { deck, spoken, session: new ReviewSession(deck, (card) => spoken.push(card.answer)) };
}

describe("ReviewSession", () => {
  it("grades each card by its answer, or by the learner's own grade, and moves on", () => {
    const { deck, session, spoken } = sitting();
    const ids = deck.dueCards().map((card) => card.id);
    expect(session.getState()).toMatchObject({ index: 0, total: 3, checked: null });

    session.check("i WENT it!");
    expect(session.getState().checked).toMatchObject({ grade: Rating.Good, comparison: { exact: true } });
    expect(spoken).toEqual(["I went it"]);
    session.grade();

    session.check("I buy it");
    expect(session.getState().checked?.comparison.diff.map((word) => word.kind)).toEqual(["right", "missing", "extra", "right"]);
    session.grade(Rating.Easy); // the learner overrules the comparison's Hard

    session.hint();
    session.grade(Rating.Again); // graded without answering
    expect(session.getState()).toMatchObject({ card: null, graded: 3 });

    const days = ids.map((id) => Math.round((deck.schedule(id)!.due - START) / 86_400_000));
    expect(days).toEqual([3, 8, 1]);
    expect(deck.getState().due).toBe(0);
  });

  it("a hint turns a right answer into Hard; a blank answer or a second check changes nothing", () => {
    const { session } = sitting();
    session.grade(); // nothing to grade by yet
    expect(session.getState().index).toBe(0);
    session.check("   ");
    expect(session.getState().checked).toBeNull();
    session.hint();
    session.check("I went it");
    session.check("something else");
    expect(session.getState()).toMatchObject({ hinted: true, checked: { answer: "I went it", grade: Rating.Hard } });
  });
});
