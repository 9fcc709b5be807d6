import { Rating } from "ts-fsrs";
import { describe, expect, it } from "vitest";
import { answerWords, compareAnswer, gradeFor, type DiffKind } from "./answerCheck";

const marks = (answer: string, target: string) =>
  compareAnswer(answer, target)
    .diff.map(({ word, kind }) => (kind === "right" ? word : kind === "missing" ? `-${word}` : `+${word}`))
    .join(" ");

describe("answerWords", () => {
  it.each([
    ["I'm going home.", ["i", "am", "going", "home"]],
    ["I\u2019m going home", ["i", "am", "going", "home"]],
    ["She doesn't, can't and won't!", ["she", "does", "not", "can", "not", "and", "will", "not"]],
    ["It's John's book", ["it", "is", "john's", "book"]],
    ["We'll see, they've gone; you'd know", ["we", "will", "see", "they", "have", "gone", "you", "would", "know"]],
    ["'Quoted' words", ["quoted", "words"]],
    ["Я иду домой.", ["я", "иду", "домой"]],
    ["東京に 行きました", ["東京に", "行きました"]],
    ["café ＡＢＣ 42", ["café", "abc", "42"]],
    ["  ...  ", []],
  ])("%j → %j", (text, words) => {
    expect(answerWords(text)).toEqual(words);
  });
});

describe("compareAnswer", () => {
  it.each<[string, string, string, boolean]>([
    // answer, target, diff (-missing +extra), exact
    ["I am going home", "I'm going home.", "i am going home", true],
    ["i'm GOING home!!", "I am going home", "i am going home", true],
    ["I going home", "I'm going home", "i -am going home", false],
    ["I am going to the home", "I'm going home", "i am going +to +the home", false],
    ["I went to school", "I go to school", "i -go +went to school", false],
    ["", "I go to school", "-i -go -to -school", false],
    ["Я иду домой", "Я иду домой.", "я иду домой", true],
    ["Я шёл домой", "Я иду домой", "я -иду +шёл домой", false],
  ])("%j against %j", (answer, target, diff, exact) => {
    expect(marks(answer, target)).toBe(diff);
    expect(compareAnswer(answer, target).exact).toBe(exact);
  });

  it("counts each kind of word", () => {
    const result = compareAnswer("yesterday I go to the school", "I went to school");
    const kinds = (kind: DiffKind) => result.diff.filter((entry) => entry.kind === kind).map((entry) => entry.word);
    expect(kinds("right")).toEqual(["i", "to", "school"]);
    expect(kinds("missing")).toEqual(["went"]);
    expect(kinds("extra")).toEqual(["yesterday", "go", "the"]);
    expect([result.right, result.missing, result.extra]).toEqual([3, 1, 3]);
  });

  it("an empty target is never answered exactly", () => {
    expect(compareAnswer("", "").exact).toBe(false);
    expect(compareAnswer("anything", "…").exact).toBe(false);
  });
});

describe("gradeFor", () => {
  it.each<[string, string, boolean, Rating]>([
    ["I went to school", "I went to school", false, Rating.Good],
    ["I went to school", "I went to school", true, Rating.Hard],
    ["I go to school", "I went to school", false, Rating.Hard], // one word swapped
    ["I went school", "I went to school", false, Rating.Hard], // one missing
    ["I went to the school", "I went to school", false, Rating.Hard], // one extra
    ["I go to the school", "I went to school", false, Rating.Again], // two slips
    ["no", "yes", false, Rating.Again], // nothing right
    ["", "I went to school", true, Rating.Again],
  ])("%j for %j (hint %s)", (answer, target, hinted, grade) => {
    expect(gradeFor(compareAnswer(answer, target), hinted)).toBe(grade);
  });
});
