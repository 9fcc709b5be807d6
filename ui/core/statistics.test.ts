import { describe, expect, it } from "vitest";
import type { Conversation } from "./history";
import type { Evaluation, Issue } from "./practiceClient";
import { computeProgress, levelFor } from "./statistics";

const DAY = 86_400_000;
const JAN_1 = Date.UTC(2026, 0, 1, 23, 30);

let counter = 0;
type Turn = { text: string; issues?: Issue[]; english?: boolean; evaluated?: boolean };

function conversation(createdAt: number, turns: Turn[]): Conversation {
  const record: Conversation = { id: `c${++counter}`, title: "t", createdAt, updatedAt: createdAt, messages: [], evaluations: {} };
  for (const turn of turns) {
    const id = `m${++counter}`;
    record.messages.push({ id, role: "user", content: turn.text });
    record.messages.push({ id: `a${counter}`, role: "assistant", content: "um well like actually reply words" });
    if (turn.evaluated !== false) {
      const evaluation: Evaluation = { original: turn.text, corrected: turn.text, issues: turn.issues ?? [] };
      if (turn.english !== undefined) evaluation.english = turn.english;
      record.evaluations[id] = evaluation;
    }
  }
  return record;
}

const issue = (type: string, span = "x", suggestion = "y"): Issue => ({ type, severity: "low", span, suggestion, explanation: "" });
const plain = (n: number, text = "Hello there"): Turn[] => Array.from({ length: n }, () => ({ text }));

describe("progress statistics", () => {
  it("with nothing stored every score is 100 and the level C2, but it is not enough", () => {
    expect(computeProgress([])).toEqual({
      enough: false,
      conversations: 0,
      userTurns: 0,
      activeWords: 0,
      scores: { grammar: 100, vocabulary: 100, naturalness: 100, pronunciation: 100, fluency: 100 },
      overall: 100,
      level: { index: 5, code: "C2", label: "Proficient" },
      topMistakes: [],
      trend: [],
    });
  });

  it.each([
    [1, 67],
    [2, 33],
    [3, 0],
    [5, 0],
  ])("three turns with %i grammar issues give grammar %i", (n, grammar) => {
    const turns = plain(3);
    turns[0].issues = Array.from({ length: n }, () => issue("grammar"));
    const report = computeProgress([conversation(JAN_1, turns)]);
    expect(report.scores.grammar).toBe(grammar);
    expect(report.enough).toBe(true);
  });

  it.each([
    ["one filler in 12 words", "um " + "word ".repeat(11), 50],
    ["one filler in 40 words", "like " + "word ".repeat(39), 85],
    ["one filler in 6 words", "well a b c d e", 0],
    ["only fillers", "um uh hmm", 0],
    ["no words at all", "123 !!", 100],
  ])("%s gives fluency %i", (_name, text, fluency) => {
    expect(computeProgress([conversation(JAN_1, [{ text }])]).scores.fluency).toBe(fluency);
  });

  it("counts words by runs of a–z and the plain apostrophe, lower-cased", () => {
    const report = computeProgress([conversation(JAN_1, [{ text: "I'm HAPPY, i’m happy; Like like." }])]);
    // i'm, happy, i, m, like → 5 distinct of 7 words, 2 fillers
    expect(report.activeWords).toBe(5);
    expect(report.scores.fluency).toBe(0);
  });

  it("leaves non-English turns out entirely, but still counts their conversation and day", () => {
    const report = computeProgress([conversation(JAN_1, [{ text: "Hola amigo um um", english: false, issues: [issue("grammar")] }])]);
    expect(report).toMatchObject({
      conversations: 1,
      userTurns: 0,
      activeWords: 0,
      topMistakes: [],
      trend: [{ date: "2026-01-01", turns: 0, accuracy: 100 }],
    });
    expect(report.scores.grammar).toBe(100);
  });

  it("counts unevaluated turns with no issues; pronunciation lowers its score and the day's accuracy but not overall", () => {
    const report = computeProgress([
      conversation(JAN_1, [
        { text: "One two", issues: [issue("pronunciation"), issue("pronunciation")] },
        { text: "Three four", evaluated: false },
      ]),
    ]);
    expect(report.scores.pronunciation).toBe(0);
    expect(report.overall).toBe(100);
    expect(report.trend).toEqual([{ date: "2026-01-01", turns: 2, accuracy: 0 }]);
  });

  it("maps overall scores to levels at the range edges", () => {
    // Three turns; grammar, vocabulary and naturalness issue counts tune the mean.
    const overallFor = (g: number, v: number, n: number) => {
      const turns = plain(3);
      turns[0].issues = [
        ...Array.from({ length: g }, () => issue("grammar")),
        ...Array.from({ length: v }, () => issue("vocabulary")),
        ...Array.from({ length: n }, () => issue("naturalness")),
      ];
      const r = computeProgress([conversation(JAN_1, turns)]);
      return [r.overall, r.level.code];
    };
    expect(overallFor(3, 3, 3)).toEqual([25, "A2"]); // (0 + 0 + 0 + 100) / 4
    expect(overallFor(3, 3, 1)).toEqual([42, "B1"]); // (0 + 0 + 67 + 100) / 4 = 41.75
    expect(overallFor(3, 1, 1)).toEqual([59, "B2"]); // (0 + 67 + 67 + 100) / 4 = 58.5, half rounds up
    expect([0, 16, 17, 33, 34, 49, 50, 66, 67, 83, 84, 100].map((overall) => `${overall}:${levelFor(overall).code}`)).toEqual([
      "0:A1",
      "16:A1",
      "17:A2",
      "33:A2",
      "34:B1",
      "49:B1",
      "50:B2",
      "66:B2",
      "67:C1",
      "83:C1",
      "84:C2",
      "100:C2",
    ]);
  });

  it("lists the top eight mistakes by count, ties in first-met order across conversations", () => {
    const first = conversation(JAN_1, [
      { text: "a", issues: [issue("grammar", "b", "B"), issue("vocabulary", "a", "A"), issue("other", "n", "")] },
    ]);
    const second = conversation(JAN_1 + DAY, [
      {
        text: "b",
        issues: [issue("grammar", "a", "A"), ...["c", "d", "e", "f", "g", "h", "i"].map((s) => issue("grammar", s, s.toUpperCase()))],
      },
    ]);
    const report = computeProgress([first, second]);
    expect(report.topMistakes).toEqual([
      { label: "a → A", count: 2 },
      { label: "b → B", count: 1 },
      { label: "n → ", count: 1 },
      { label: "c → C", count: 1 },
      { label: "d → D", count: 1 },
      { label: "e → E", count: 1 },
      { label: "f → F", count: 1 },
      { label: "g → G", count: 1 },
    ]);
  });

  it("gives one trend entry per creation day in UTC, oldest first, with later turns counted on the creation day", () => {
    const report = computeProgress([
      conversation(JAN_1 + 2 * DAY, plain(1)),
      conversation(JAN_1, [{ text: "x", issues: [issue("grammar")] }, { text: "y" }, { text: "z" }]),
      conversation(JAN_1 + 2 * DAY - 3600_000, [{ text: "w", issues: [issue("grammar")] }]),
      conversation(JAN_1 + 3600_000, []),
    ]);
    expect(report.trend).toEqual([
      { date: "2026-01-01", turns: 3, accuracy: 67 },
      { date: "2026-01-02", turns: 0, accuracy: 100 },
      { date: "2026-01-03", turns: 2, accuracy: 50 },
    ]);
  });
});

describe("progress statistics, more cases", () => {
  const turnsOf = (report: ReturnType<typeof computeProgress>) => [report.userTurns, report.enough];
  it.each([
    { name: "two counted turns are not enough", records: () => [conversation(JAN_1, plain(2))], expected: [2, false] },
    { name: "three counted turns are enough", records: () => [conversation(JAN_1, plain(3))], expected: [3, true] },
    {
      name: "three turns of which one is not English are not enough",
      records: () => [conversation(JAN_1, [...plain(2), { text: "Bonjour", english: false }])],
      expected: [2, false],
    },
    {
      name: "turns spread over conversations add up",
      records: () => [conversation(JAN_1, plain(1)), conversation(JAN_1 + DAY, plain(2))],
      expected: [3, true],
    },
  ])("$name", ({ records, expected }) => {
    expect(turnsOf(computeProgress(records()))).toEqual(expected);
  });

  it("counts every turn of a conversation continued on a later day on the day it was created", () => {
    const continued = conversation(JAN_1, [{ text: "a", issues: [issue("grammar")] }, { text: "b" }, { text: "c" }, { text: "d" }]);
    continued.updatedAt = JAN_1 + 5 * DAY;
    const report = computeProgress([continued, conversation(JAN_1 + 5 * DAY, plain(1))]);
    expect(report.trend).toEqual([
      { date: "2026-01-01", turns: 4, accuracy: 75 },
      { date: "2026-01-06", turns: 1, accuracy: 100 },
    ]);
  });

  it("labels a mistake whose suggestion is missing like one with an empty suggestion", () => {
    const missing = { type: "grammar", severity: "low", span: "x", explanation: "" } as unknown as Issue;
    const report = computeProgress([conversation(JAN_1, [{ text: "a", issues: [missing, issue("grammar", "x", "")] }])]);
    expect(report.topMistakes).toEqual([{ label: "x → ", count: 2 }]);
  });
});
