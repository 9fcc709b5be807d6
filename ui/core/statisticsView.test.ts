import { afterEach, describe, expect, it } from "vitest";
import { computeProgress } from "./statistics";
import {
  axisPoint,
  barHeight,
  barTooltip,
  gridOutline,
  labelAnchor,
  levelSegments,
  pillTexts,
  scoreTone,
  skillShape,
  trendDateLabel,
  trendDayLabel,
} from "./statisticsView";

const near = (points: Array<{ x: number; y: number }>) => points.map(({ x, y }) => [+x.toFixed(2), +y.toFixed(2)]);

describe("the skill chart", () => {
  it("puts the axes at the centre (130, 130) with radius 78, the first straight up, then clockwise", () => {
    expect(near(gridOutline(1))).toEqual([
      [130, 52],
      [204.18, 105.9],
      [175.85, 193.1],
      [84.15, 193.1],
      [55.82, 105.9],
    ]);
    expect(near([axisPoint(0, 0), axisPoint(2, 0.5), axisPoint(4, 1.34)])).toEqual([
      [130, 130],
      [152.92, 161.55],
      [30.6, 97.7],
    ]);
  });

  it("draws a known report's scores on the axes Grammar, Vocabulary, Fluency, Naturalness, Pronunciation", () => {
    const scores = { grammar: 100, vocabulary: 50, fluency: 0, naturalness: 75, pronunciation: 25 };
    expect(near(skillShape(scores))).toEqual([
      [130, 52], // grammar 100, straight up
      [167.09, 117.95], // vocabulary 50
      [130, 130], // fluency 0, the centre
      [95.61, 177.33], // naturalness 75
      [111.45, 123.97], // pronunciation 25
    ]);
  });

  it("hangs the side axes' labels away from the chart and centres the others", () => {
    // Grammar (up), Vocabulary (right), Fluency and Naturalness (below), Pronunciation (left).
    expect([0, 1, 2, 3, 4].map(labelAnchor)).toEqual(["middle", "start", "middle", "middle", "end"]);
  });

  it.each([
    [100, "good"],
    [80, "good"],
    [79, "plain"],
    [55, "plain"],
    [54, "weak"],
    [0, "weak"],
  ] as const)("a score of %i is %s", (score, tone) => {
    expect(scoreTone(score)).toBe(tone);
  });
});

describe("level bar, pills and trend bars", () => {
  it("fills the reached level, leaves those before it plain and those after it muted", () => {
    expect(levelSegments(2).map(({ code, state }) => `${code}:${state}`)).toEqual([
      "A1:before",
      "A2:before",
      "B1:current",
      "B2:after",
      "C1:after",
      "C2:after",
    ]);
  });

  it("writes the active words with the locale's digit grouping", () => {
    const report = { ...computeProgress([]), activeWords: 12345, conversations: 1002, userTurns: 20040 };
    expect(pillTexts(report, "en-US")).toEqual(["12,345 active words", "1002 conversations", "20040 turns"]);
    expect(pillTexts(report, "de-DE")[0]).toBe("12.345 active words");
  });

  it.each([
    [100, 96],
    [50, 48],
    [1, 2],
    [0, 2],
  ])("an accuracy of %i gives a bar of %i px", (accuracy, height) => {
    expect(barHeight(accuracy)).toBe(height);
  });

  it("tells a bar's accuracy and turns in its tooltip", () => {
    expect(barTooltip({ accuracy: 67, turns: 3 })).toBe("67% accurate · 3 turns");
  });

  it("names a day's bar by its date, accuracy and turns, a day without accuracy too", () => {
    expect(trendDayLabel({ date: "2026-03-01", accuracy: 0, turns: 4 }, "en-GB")).toBe("01 Mar: 0% accurate · 4 turns");
    expect(trendDayLabel({ date: "2026-03-02", accuracy: 100, turns: 0 }, "en-GB")).toBe("02 Mar: 100% accurate · 0 turns");
  });
});

describe("trend date labels", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  it.each(["UTC", "America/Los_Angeles", "Pacific/Pago_Pago", "Asia/Tokyo", "Pacific/Kiritimati"])(
    "show the first of a month as the first of that month in %s",
    (timeZone) => {
      process.env.TZ = timeZone;
      // The zone really moved: a date read as local time would show another day in most of them.
      expect(-new Date(2026, 2, 1).getTimezoneOffset() / 60 + 0).toBe(offsetHours(timeZone));
      expect(trendDateLabel("2026-03-01", "en-GB")).toBe("01 Mar");
      expect(trendDateLabel("2026-01-01", "en-GB")).toBe("01 Jan");
      expect(trendDateLabel("2025-12-31", "en-GB")).toBe("31 Dec");
    },
  );

  it("follows the locale's order and month names", () => {
    expect(trendDateLabel("2026-03-01", "en-US")).toBe("Mar 01");
    expect(trendDateLabel("2026-03-01", "fr-FR")).toBe("01 mars");
  });
});

function offsetHours(timeZone: string): number {
  return { UTC: 0, "America/Los_Angeles": -8, "Pacific/Pago_Pago": -11, "Asia/Tokyo": 9, "Pacific/Kiritimati": 14 }[timeZone]!;
}
