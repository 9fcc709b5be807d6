// How the progress view draws a report: the skill chart's geometry, the score
// colours, the level bar, the pills and the trend's bars and date labels. Plain
// functions, so every number on the screen can be checked without a window.

import { LEVELS, type ProgressReport, type Scores } from "./statistics";

export const PROGRESS_TEXTS = {
  title: "Your language map",
  notEnough: "Have a few conversations (3+ of your turns) to see your progress.",
  mistakesTitle: "Most common mistakes",
  trendTitle: "Accuracy over time",
  note: "Estimated from your conversations — a rough guide, not a test.",
  chartName: "Skill radar chart",
} as const;

/** The chart's view box is 260 × 260; its centre and the radius of a full score. */
export const CHART_SIZE = 260;
export const CHART_CENTRE = 130;
export const CHART_RADIUS = CHART_CENTRE - 52;
/** Where the score and axis labels sit, as a fraction of the radius. */
export const LABEL_FRACTION = 1.34;
export const GRID_FRACTIONS = [0.25, 0.5, 0.75, 1] as const;

export const AXES: ReadonlyArray<{ name: string; key: keyof Scores }> = [
  { name: "Grammar", key: "grammar" },
  { name: "Vocabulary", key: "vocabulary" },
  { name: "Fluency", key: "fluency" },
  { name: "Naturalness", key: "naturalness" },
  { name: "Pronunciation", key: "pronunciation" },
];

export interface Point {
  x: number;
  y: number;
}

/** The point at fraction f of axis i: the first axis points up, the others follow clockwise. */
export function axisPoint(axis: number, fraction: number): Point {
  const angle = -Math.PI / 2 + (axis * 2 * Math.PI) / AXES.length;
  return {
    x: CHART_CENTRE + CHART_RADIUS * fraction * Math.cos(angle),
    y: CHART_CENTRE + CHART_RADIUS * fraction * Math.sin(angle),
  };
}

/**
 * How an axis's labels hang from their point: the side axes' labels grow away from the
 * chart (a centred "Pronunciation" reached over the outline), the top and bottom ones
 * stay centred.
 */
export function labelAnchor(axis: number): "start" | "middle" | "end" {
  const x = axisPoint(axis, 1).x - CHART_CENTRE;
  if (x > CHART_RADIUS * 0.9) return "start";
  if (x < -CHART_RADIUS * 0.9) return "end";
  return "middle";
}

/** An SVG `points` list. */
export const pointList = (points: readonly Point[]): string => points.map(({ x, y }) => `${round(x)},${round(y)}`).join(" ");

const round = (value: number): number => Math.round(value * 1000) / 1000;

/** The learner's shape: each axis's point at its score. */
export function skillShape(scores: Scores): Point[] {
  return AXES.map(({ key }, axis) => axisPoint(axis, clampScore(scores[key]) / 100));
}

export function gridOutline(fraction: number): Point[] {
  return AXES.map((_, axis) => axisPoint(axis, fraction));
}

const clampScore = (score: number): number => (Number.isFinite(score) ? Math.min(100, Math.max(0, score)) : 0);

/** A score's colour: green from 80, the text colour from 55, amber below. */
export type ScoreTone = "good" | "plain" | "weak";

export function scoreTone(score: number): ScoreTone {
  if (score >= 80) return "good";
  if (score >= 55) return "plain";
  return "weak";
}

/** The level bar's segments: the reached one filled, those before it plain, those after it muted. */
export function levelSegments(index: number): Array<{ code: string; state: "before" | "current" | "after" }> {
  return LEVELS.map((level) => ({
    code: level.code,
    state: level.index < index ? "before" : level.index === index ? "current" : "after",
  }));
}

/** The three pills, the active words with the locale's digit grouping. */
export function pillTexts(report: ProgressReport, locale?: string): string[] {
  return [
    `${new Intl.NumberFormat(locale).format(report.activeWords)} active words`,
    `${report.conversations} conversations`,
    `${report.userTurns} turns`,
  ];
}

export const TREND_HEIGHT = 96;

/** A day's bar height in pixels: its accuracy as a share of the row, at least 2 px. */
export function barHeight(accuracy: number): number {
  return Math.max(2, (clampScore(accuracy) / 100) * TREND_HEIGHT);
}

export function barTooltip(day: { accuracy: number; turns: number }): string {
  return `${day.accuracy}% accurate · ${day.turns} turns`;
}

/** A day's bar for the keyboard and screen readers: its date, accuracy and turns. */
export function trendDayLabel(day: { date: string; accuracy: number; turns: number }, locale?: string): string {
  return `${trendDateLabel(day.date, locale)}: ${barTooltip(day)}`;
}

const dateLabels = new Map<string, Intl.DateTimeFormat>();

/**
 * The day as written in the report ("2026-03-01"): two-digit day and the locale's short
 * month name. Read and written in UTC, so no time zone moves it to another day.
 */
export function trendDateLabel(date: string, locale?: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!match) return date;
  const day = new Date(0);
  // setUTCFullYear, unlike Date.UTC, leaves the years before 100 as they are.
  day.setUTCFullYear(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
  const key = locale ?? "";
  let format = dateLabels.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { day: "2-digit", month: "short", timeZone: "UTC" });
    dateLabels.set(key, format);
  }
  return format.format(day);
}
