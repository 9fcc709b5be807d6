import { describe, expect, it } from "vitest";
import { completeSentences, splitSentences } from "./sentences";

const CASES: Array<[string, string, string[]]> = [
  ["plain stops", "Hi there! How are you? I'm fine.", ["Hi there!", "How are you?", "I'm fine."]],
  ["no final stop: the rest is a sentence", "I like tea. And you", ["I like tea.", "And you"]],
  [
    "titles before a name",
    "Mr. Smith met Mrs. Jones and Dr. Brown. They talked.",
    ["Mr. Smith met Mrs. Jones and Dr. Brown.", "They talked."],
  ],
  ["Latin abbreviations mid-sentence", "Try fruit, e.g. Apples or i.e. Pears. Good.", ["Try fruit, e.g. Apples or i.e. Pears.", "Good."]],
  ["etc. before a lower-case word", "Pens, paper, etc. are here. Done.", ["Pens, paper, etc. are here.", "Done."]],
  ["etc. ending a sentence", "Pens, paper, etc. Anything else?", ["Pens, paper, etc.", "Anything else?"]],
  ["decimal numbers", "It costs 3.5 dollars. Or 4.25 euros.", ["It costs 3.5 dollars.", "Or 4.25 euros."]],
  ["a number ending a sentence", "I am 25. You?", ["I am 25.", "You?"]],
  ["list numbers", "1. Apples\n2. Pears", ["1. Apples", "2. Pears"]],
  ["closing quote after the stop", 'He said "yes." Then he left.', ['He said "yes."', "Then he left."]],
  ["a quoted sentence alone stays whole", 'He said "yes."', ['He said "yes."']],
  ["closing bracket after the stop", "(It was late.) We left.", ["(It was late.)", "We left."]],
  ["a question quoted in a sentence", '"Really?" he asked. Yes.', ['"Really?" he asked.', "Yes."]],
  ["runs of stops", "Really?! No way!!! Wow?!", ["Really?!", "No way!!!", "Wow?!"]],
  ["an ellipsis before a capital", "Well... I think so. Maybe…", ["Well...", "I think so.", "Maybe…"]],
  ["an ellipsis mid-sentence", "I was... going home… you know.", ["I was... going home… you know."]],
  ["no space after a Latin stop", "See example.com now.x", ["See example.com now.x"]],
  ["white space around and inside", "  Hello   there. \t How\n  are you?  ", ["Hello there.", "How", "are you?"]],
  ["blank text", " \n\t ", []],
  ["empty text", "", []],
  ["a line break ends a sentence", "Here are ideas:\n- tea\n\n- coffee", ["Here are ideas:", "- tea", "- coffee"]],
  ["CJK without spaces", "你好。我很好！你呢？", ["你好。", "我很好！", "你呢？"]],
  ["CJK with closing brackets", "他说「好。」然后走了。", ["他说「好。」", "然后走了。"]],
  ["Japanese with a half-width stop", "はい｡いいえ", ["はい｡", "いいえ"]],
  ["Cyrillic", "Привет. Как дела? Хорошо!", ["Привет.", "Как дела?", "Хорошо!"]],
  ["Latin then CJK", "Hello. 你好。", ["Hello.", "你好。"]],
];

describe("splitSentences", () => {
  it.each(CASES)("%s", (_name, text, sentences) => {
    expect(splitSentences(text)).toEqual(sentences);
  });
});

describe("completeSentences", () => {
  // Every prefix of every case: what is complete so far is what the whole text begins with,
  // and it only grows.
  it.each(CASES)("of each prefix agrees with the whole text: %s", (_name, text) => {
    const whole = splitSentences(text);
    let before: string[] = [];
    for (let length = 0; length <= text.length; length++) {
      const ready = completeSentences(text.slice(0, length));
      expect(whole.slice(0, ready.length)).toEqual(ready);
      expect(ready.slice(0, before.length)).toEqual(before);
      before = ready;
    }
  });

  it.each<[string, string, string[]]>([
    ["a stop with nothing after it", "Hello there.", []],
    ["a stop and a space", "Hello there. ", []],
    ["a stop, a space and a lower-case word (not an end)", "Pens, etc. a", []],
    ["a stop, a space and the next sentence", "Hello there. H", ["Hello there."]],
    ["a title is not an end", "Dr. S", []],
    ["a closing quote may still come", 'He said "yes.', []],
    ["a CJK stop followed by text", "你好。我", ["你好。"]],
    ["a CJK stop at the end", "你好。", []],
    ["a line break", "Ideas:\n", ["Ideas:"]],
  ])("%s", (_name, text, sentences) => {
    expect(completeSentences(text)).toEqual(sentences);
  });
});
