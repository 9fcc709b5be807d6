import { describe, expect, it } from "vitest";
import { extractCards } from "./reviewCards";
import { computeProgress } from "./statistics";
import { conversation, evaluation, issue, seededStores } from "./testing/reviewHistory";

const goed = () => evaluation("I goed home", "I went home", [issue("goed", "went")], "I headed home");
const buyed = (severity: string) => evaluation("I buyed it", "I bought it", [issue("buyed", "bought", severity)]);

describe("extractCards", () => {
  it("makes a card of every saved correction and of every high or medium mistake made twice", () => {
    const { conversations, saved } = seededStores([
      conversation("a", [goed(), buyed("medium"), evaluation("He are", "He is", [issue("are", "is", "low")])]),
      conversation("b", [goed(), buyed("medium"), evaluation("He are", "He is", [issue("are", "is", "low")])]),
      conversation("c", [evaluation("She go", "She goes", [issue("go", "goes")])]),
    ]);
    saved.add({ id: "c-0", convId: "c", evaluation: conversations.load("c")!.evaluations["c-0"], createdAt: 5 });

    const cards = extractCards(conversations.loadAll(), saved.list());

    expect(cards.map((card) => card.id)).toEqual(["saved:c-0", "mistake:goed → went", "mistake:buyed → bought"]);
    const [starred, repeated] = cards;
    expect(starred).toMatchObject({ origin: "saved", convId: "c", sentence: "She go", span: "go", answer: "She goes", times: 1 });
    expect(repeated).toMatchObject({
      origin: "repeated",
      sentence: "I goed home",
      span: "goed",
      type: "grammar",
      explanation: 'Say "went".',
      suggestion: "went",
      answer: "I went home",
      natural: "I headed home",
      times: 2,
    });
  });

  it("groups mistakes as the progress view's most common mistakes do", () => {
    const records = [
      conversation("a", [goed(), evaluation("We goed out", "We went out", [issue("goed", "went", "medium")])]),
      conversation("b", [evaluation("I goed", "I went", [issue("goed", "gone")]), goed()]),
    ];
    const cards = extractCards(records, []);
    const top = computeProgress(records).topMistakes;
    expect(top).toEqual([
      { label: "goed → went", count: 3 },
      { label: "goed → gone", count: 1 },
    ]);
    expect(cards.map((card) => [card.id, card.times])).toEqual([["mistake:goed → went", 3]]);
    // The latest occurrence gives the card its sentence.
    expect(cards[0]).toMatchObject({ convId: "b", messageId: "b-1" });
  });

  it.each([
    { name: "a low mistake, however often", turns: [buyed("low"), buyed("low"), buyed("low")], ids: [] },
    { name: "a high mistake made once", turns: [buyed("high")], ids: [] },
    { name: "one high and one medium", turns: [buyed("high"), buyed("medium")], ids: ["mistake:buyed → bought"] },
    {
      name: "turns judged to be in another language",
      turns: [{ ...buyed("high"), english: false }, buyed("high")],
      ids: [],
    },
  ])("$name", ({ turns, ids }) => {
    expect(extractCards([conversation("a", turns)], []).map((card) => card.id)).toEqual(ids);
  });

  it("a deleted conversation or an unstarred correction takes its cards with it", () => {
    const { conversations, saved } = seededStores([conversation("a", [goed()]), conversation("b", [goed()])]);
    saved.add({ id: "a-0", convId: "a", evaluation: goed(), createdAt: 1 });
    expect(extractCards(conversations.loadAll(), saved.list()).map((card) => card.id)).toEqual(["saved:a-0", "mistake:goed → went"]);

    conversations.remove("b");
    expect(extractCards(conversations.loadAll(), saved.list()).map((card) => card.id)).toEqual(["saved:a-0"]);

    saved.remove("a-0");
    expect(extractCards(conversations.loadAll(), saved.list())).toEqual([]);
  });

  it("a saved correction without a corrected sentence asks for the span's suggestion in place", () => {
    const saved = [{ id: "m", convId: "a", evaluation: evaluation("I goed home", "", [issue("goed", "went")]), createdAt: 1 }];
    expect(extractCards([], saved)[0].answer).toBe("I went home");
    const nothing = [{ id: "n", convId: "a", evaluation: evaluation("Fine", "", []), createdAt: 1 }];
    expect(extractCards([], nothing)).toEqual([]);
  });

  it("a saved correction's card is about its most severe issue", () => {
    const entry = evaluation("He go to home", "He goes home", [issue("to home", "home", "low"), issue("go", "goes", "high")]);
    expect(extractCards([], [{ id: "m", convId: "a", evaluation: entry, createdAt: 1 }])[0]).toMatchObject({
      span: "go",
      severity: "high",
    });
  });
});
