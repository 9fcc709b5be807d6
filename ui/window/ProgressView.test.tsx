// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Conversation, Issue } from "../core/records";
import { computeProgress } from "../core/statistics";
import { pointList, skillShape } from "../core/statisticsView";
import { ProgressView } from "./ProgressView";

afterEach(cleanup);

/** Draws the view and lets the report in, which comes once the dialog's first frame is painted. */
async function open(loadAll: () => Conversation[]) {
  const view = render(<ProgressView loadAll={loadAll} />);
  expect(document.getElementById("progress-pending")).not.toBeNull();
  await act(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));
  expect(document.getElementById("progress-pending")).toBeNull();
  return view;
}

const DAY_1 = Date.UTC(2026, 2, 1, 0, 30); // the first of March, just after midnight UTC
const DAY_2 = Date.UTC(2026, 2, 2, 23, 30);

const issues = (count: number, type: string, span: string, suggestion: string): Issue[] =>
  Array.from({ length: count }, () => ({ type, severity: "low", span, suggestion, explanation: "" }));

/** A distinct word made of letters only, none of them a filler. */
const word = (n: number) => "z" + n.toString(26).replace(/[0-9]/g, (d) => "qrstuvwxyz"[Number(d)]);

function conversation(id: string, createdAt: number, turns: number, firstIssues: Issue[], wordsFrom: number): Conversation {
  const record: Conversation = { id, title: id, createdAt, updatedAt: createdAt, messages: [], evaluations: {} };
  for (let turn = 0; turn < turns; turn++) {
    const text = Array.from({ length: 62 }, (_, k) => word(wordsFrom + turn * 62 + k)).join(" ");
    record.messages.push({ id: `${id}u${turn}`, role: "user", content: text });
    record.messages.push({ id: `${id}a${turn}`, role: "assistant", content: "Nice." });
    record.evaluations[`${id}u${turn}`] = { original: text, corrected: text, issues: turn === 0 ? firstIssues : [] };
  }
  return record;
}

// 20 turns: grammar 1 − 4/20 = 80, vocabulary 1 − 9/20 = 55, naturalness 50, pronunciation 40,
// fluency 100; overall round(285 / 4 = 71.25) = 71, level C1. Every issue falls on the first day.
const HISTORY = [
  conversation(
    "first",
    DAY_1,
    10,
    [
      ...issues(4, "grammar", "goes", "go"),
      ...issues(9, "vocabulary", "big", "large"),
      ...issues(10, "naturalness", "very much like", "really like"),
      ...issues(12, "pronunciation", "th", "t"),
    ],
    0,
  ),
  conversation("second", DAY_2, 10, [], 620),
];

describe("progress view", () => {
  it("shows only the hint while there are fewer than three turns", async () => {
    await open(() => [conversation("c", DAY_1, 2, [], 0)]);
    expect(document.querySelector(".modal-body, body")!.textContent).toBe(
      "Have a few conversations (3+ of your turns) to see your progress.",
    );
    expect(screen.queryByRole("img")).toBeNull();
  });

  it("draws the level, the chart, the pills, the mistakes, the trend and the note of a report", async () => {
    const loadAll = vi.fn(() => HISTORY);
    await open(loadAll);
    const report = computeProgress(HISTORY);
    expect(report.scores).toEqual({ grammar: 80, vocabulary: 55, naturalness: 50, pronunciation: 40, fluency: 100 });

    expect([...document.querySelectorAll(".level-seg")].map((s) => `${s.textContent}:${s.classList[1]}`)).toEqual([
      "A1:before",
      "A2:before",
      "B1:before",
      "B2:before",
      "C1:current",
      "C2:after",
    ]);
    expect(document.getElementById("progress-level")!.textContent).toBe("Advanced C1");

    const chart = screen.getByRole("img", { name: "Skill radar chart" });
    expect([chart.getAttribute("viewBox"), chart.getAttribute("width"), chart.getAttribute("height")]).toEqual([
      "0 0 260 260",
      "280",
      "280",
    ]);
    expect(document.getElementById("skill-shape")!.getAttribute("points")).toBe(pointList(skillShape(report.scores)));
    expect(chart.querySelectorAll("polygon.chart-grid")).toHaveLength(4);
    expect(chart.querySelectorAll("line.chart-grid")).toHaveLength(5);
    const labels = [...chart.querySelectorAll(".chart-label")].map((g) => [
      g.querySelector(".chart-axis")!.textContent,
      g.querySelector(".chart-score")!.textContent,
      g.querySelector(".chart-score")!.classList[1],
    ]);
    expect(labels).toEqual([
      ["Grammar", "80%", "good"],
      ["Vocabulary", "55%", "plain"],
      ["Fluency", "100%", "good"],
      ["Naturalness", "50%", "weak"],
      ["Pronunciation", "40%", "weak"],
    ]);
    // The side axes' labels grow outwards, clear of the outline.
    expect([...chart.querySelectorAll(".chart-axis")].map((t) => t.getAttribute("text-anchor"))).toEqual([
      "middle",
      "start",
      "middle",
      "middle",
      "end",
    ]);

    expect([...document.querySelectorAll(".pill")].map((p) => p.textContent)).toEqual([
      `${new Intl.NumberFormat().format(1240)} active words`,
      "2 conversations",
      "20 turns",
    ]);

    expect(screen.getByRole("heading", { name: "Most common mistakes" })).toBeTruthy();
    expect([...document.querySelectorAll(".mistake")].map((m) => m.textContent)).toEqual([
      "th → t×12",
      "very much like → really like×10",
      "big → large×9",
      "goes → go×4",
    ]);

    expect(screen.getByRole("heading", { name: "Accuracy over time" })).toBeTruthy();
    const bars = [...document.querySelectorAll<HTMLElement>(".trend-bar")].map((bar) => [bar.style.height, bar.title]);
    expect(bars).toEqual([
      ["2px", "0% accurate · 10 turns"],
      ["96px", "100% accurate · 10 turns"],
    ]);
    const dates = [...document.querySelectorAll(".trend-date")].map((d) => d.textContent);
    const label = (day: number) =>
      new Intl.DateTimeFormat(undefined, { day: "2-digit", month: "short", timeZone: "UTC" }).format(Date.UTC(2026, 2, day));
    expect(dates).toEqual([label(1), label(2)]);
    // Each day is a keyboard stop named by its date and accuracy, and its accuracy is written out.
    const days = screen.getAllByRole("img", { name: /accurate/ });
    expect(days.map((day) => [day.getAttribute("aria-label"), day.tabIndex])).toEqual([
      [`${label(1)}: 0% accurate · 10 turns`, 0],
      [`${label(2)}: 100% accurate · 10 turns`, 0],
    ]);
    expect([...document.querySelectorAll(".trend-value")].map((v) => v.textContent)).toEqual(["0%", "100%"]);

    expect(screen.getByText("Estimated from your conversations — a rough guide, not a test.")).toBeTruthy();
    expect(loadAll).toHaveBeenCalledTimes(1);
  });

  it("leaves out the trend when every turn was on one day, and the mistakes when there are none", async () => {
    await open(() => [conversation("c", DAY_1, 3, [], 0)]);
    expect(screen.queryByRole("heading", { name: "Accuracy over time" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "Most common mistakes" })).toBeNull();
    expect(screen.getByRole("img", { name: "Skill radar chart" })).toBeTruthy();
  });

  it("computes the report once, when it opens, and keeps it while open", async () => {
    let stored = HISTORY;
    const loadAll = vi.fn(() => stored);
    const view = await open(loadAll);
    stored = [];
    // Drawn again with another loader, as the window does at times: nothing is read again.
    view.rerender(<ProgressView loadAll={() => stored} />);
    await act(() => new Promise<void>((resolve) => setTimeout(resolve, 50)));
    expect(loadAll).toHaveBeenCalledTimes(1);
    expect(document.getElementById("progress-level")!.textContent).toBe("Advanced C1");
  });
});
