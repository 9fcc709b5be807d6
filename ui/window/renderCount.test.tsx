// @vitest-environment jsdom
import { watchRenders } from "./testing/renderCounter";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CorrectionCard, CorrectionsPane } from "./Corrections";
import { HistorySidebar } from "./HistorySidebar";
import { MessageBubble } from "./Thread";
import { createWindow, evaluationOf, storedConversation } from "./testing/harness";

afterEach(cleanup);

describe("streaming re-renders only the streaming bubble", () => {
  it("in a reopened conversation of 80 messages, each piece renders one bubble and nothing in the side panes", async () => {
    const bubbles = watchRenders(MessageBubble);
    const cards = watchRenders(CorrectionCard);
    const sidePanes = [watchRenders(CorrectionsPane), watchRenders(HistorySidebar)];
    const win = createWindow({ stored: [storedConversation(1, 40)] });
    render(win.element);
    act(() => win.engine.openConversation("c1"));
    expect(document.querySelectorAll("[data-testid=bubble]")).toHaveLength(80);

    await act(async () => void win.engine.send("Tell me more"));
    expect(document.querySelectorAll("[data-testid=bubble]")).toHaveLength(82);
    const reply = win.replies[0];

    for (const piece of ["Sure", ", here", " it is."]) {
      for (const counter of [bubbles, cards, ...sidePanes]) counter.reset();
      act(() => reply.piece(piece));
      expect([bubbles.count(), cards.count(), ...sidePanes.map((counter) => counter.count())]).toEqual([1, 0, 0, 0]);
    }
    const last = [...document.querySelectorAll("[data-testid=bubble]")].at(-1)!;
    expect(last.textContent).toBe("Sure, here it is.");
    expect(last.querySelector(".caret")).not.toBeNull();

    // The evaluation arriving renders the one new card, not the bubbles.
    bubbles.reset();
    cards.reset();
    await act(async () => win.evaluations[0].resolve(evaluationOf("Tell me more")));
    expect(bubbles.count()).toBe(0);
    expect(cards.count()).toBe(1);

    await act(async () => reply.end());
    expect(last.querySelector(".caret")).toBeNull();
  });
});
