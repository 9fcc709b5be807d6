import { describe, expect, it } from "vitest";
import { correctionSentence } from "./speechTexts";
import { VOICE_GROUPS, voiceLabel } from "./voices";

describe("correctionSentence", () => {
  it.each<[string, { english?: boolean; native_alternative?: string | null }, string | null]>([
    ["a turn not in English", { english: false, native_alternative: "Good morning." }, "In English you'd say: Good morning."],
    ["an English turn", { english: true, native_alternative: "I went home." }, "A more natural way to say it: I went home."],
    ["english absent", { native_alternative: "I went home." }, "A more natural way to say it: I went home."],
    // Only exactly false counts as "not English".
    ["english not a boolean", { english: 0 as never, native_alternative: "Hi." }, "A more natural way to say it: Hi."],
    ["an alternative equal to the learner's words", { native_alternative: "I goed home" }, "A more natural way to say it: I goed home"],
    ["an empty alternative", { english: false, native_alternative: "" }, null],
    ["no alternative", { english: true }, null],
    ["a null alternative", { native_alternative: null }, null],
  ])("%s", (_name, evaluation, sentence) => {
    expect(correctionSentence({ original: "I goed home", ...evaluation } as never)).toBe(sentence);
  });
});

describe("voice catalogue", () => {
  it("lists American voices, then British, each in catalogue order", () => {
    expect(VOICE_GROUPS.map((group) => [group.title, group.voices.map((voice) => voice.sid)])).toEqual([
      ["American English", [1, 2, 3, 4, 5, 6]],
      ["British English", [7, 8, 9, 10]],
    ]);
    expect(VOICE_GROUPS[1].voices.map(voiceLabel)).toEqual(["Emma — Female", "Isabella — Female", "George — Male", "Lewis — Male"]);
  });
});
