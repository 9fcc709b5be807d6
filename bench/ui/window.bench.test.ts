// @vitest-environment jsdom
// Rendering figures of the main window, printed and never compared with a target:
// a conversation of 500 messages (opening it, then streaming a reply into it) and
// the window with 1,000 stored conversations in its history. Run with bench/ui/run.sh.
// The checks below only make sure each figure measured what it names.
import { watchRenders } from "../../ui/window/testing/renderCounter";
import { afterAll, afterEach, expect, it } from "vitest";
import { CorrectionCard, CorrectionsPane } from "../../ui/window/Corrections";
import { HistorySidebar } from "../../ui/window/HistorySidebar";
import { MessageBubble } from "../../ui/window/Thread";
import { act, cleanup, createWindow, render, storedConversation } from "../../ui/window/testing/harness";

const bubbles = watchRenders(MessageBubble);
const cards = watchRenders(CorrectionCard);
const panes = watchRenders(CorrectionsPane);
const sidebars = watchRenders(HistorySidebar);
const report: string[] = [];
const ms = (start: number) => performance.now() - start;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

afterEach(cleanup);
afterAll(() => {
  console.log(["Main window figures (development build of React under jsdom):", ...report.map((line) => `  ${line}`)].join("\n"));
});

it("a conversation of 500 messages: opening it and streaming a reply into it", async () => {
  const win = createWindow({ stored: [storedConversation(1, 250)] });
  render(win.element);
  let start = performance.now();
  act(() => win.engine.openConversation("c1"));
  report.push(`open a conversation of 500 messages (250 correction cards): ${ms(start).toFixed(1)} ms`);

  await act(async () => void win.engine.send("Tell me more"));
  expect(document.querySelectorAll("[data-testid=bubble]")).toHaveLength(502);
  const pieces = 200;
  const times: number[] = [];
  for (const counter of [bubbles, cards, panes, sidebars]) counter.reset();
  for (let i = 0; i < pieces; i++) {
    start = performance.now();
    act(() => win.replies[0].piece(` word${i}`));
    times.push(ms(start));
  }
  const total = times.reduce((sum, time) => sum + time, 0);
  report.push(
    `stream ${pieces} pieces into the 502-message thread: mean ${(total / pieces).toFixed(2)} ms, ` +
      `median ${median(times).toFixed(2)} ms per piece; per piece ${(bubbles.count() / pieces).toFixed(2)} bubble renders ` +
      `(of 502 bubbles), ${(cards.count() / pieces).toFixed(2)} card renders (of 251 cards), ` +
      `${(panes.count() / pieces).toFixed(2)} corrections-pane and ${(sidebars.count() / pieces).toFixed(2)} sidebar renders`,
  );
  expect(win.engine.getState().messages.at(-1)!.content).toContain("word199");
});

it("the window with 1,000 stored conversations", () => {
  const stored = Array.from({ length: 1000 }, (_, index) => storedConversation(index, 2));
  const win = createWindow({ stored });
  const runs: number[] = [];
  for (let run = 0; run < 5; run++) {
    const start = performance.now();
    const view = render(win.element);
    runs.push(ms(start));
    expect(document.querySelectorAll("[data-testid=history-item]")).toHaveLength(1000);
    view.unmount();
  }
  const readStart = performance.now();
  for (let run = 0; run < 5; run++) win.history.refresh();
  report.push(
    `history of 1,000 stored conversations: reading and sorting the index ${(ms(readStart) / 5).toFixed(1)} ms; ` +
      `rendering the window with 1,000 rows: ${runs.map((run) => run.toFixed(0)).join(", ")} ms (median ${median(runs).toFixed(1)} ms)`,
  );
});
