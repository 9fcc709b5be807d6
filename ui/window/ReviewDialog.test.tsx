// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { cloneElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "../core/observable";
import type { DeckState } from "../core/reviewDeck";
import type { PushToTalkState } from "../speech/pushToTalk";
import { ReviewDeck } from "../core/reviewDeck";
import { conversation, evaluation, issue, seededStores } from "../core/testing/reviewHistory";
import { ReviewDialog } from "./ReviewDialog";
import { ReviewProgress } from "./ReviewProgress";
import { TopBar } from "./TopBar";
import { createWindow } from "./testing/harness";

afterEach(cleanup);

const START = Date.UTC(2026, 2, 2, 10);

function deckOf(count: number) {
  const turns = ["goed → went", "buyed → bought", "eated → ate"].slice(0, count).map((pair) => {
    const [wrong, right] = pair.split(" → ");
    return evaluation(`Yesterday I ${wrong} it`, `Yesterday I ${right} it`, [issue(wrong, right)], `I ${right} it yesterday`);
  });
  const stores = seededStores([conversation("a", turns), conversation("b", turns)]);
  const deck = new ReviewDeck({ storage: stores.guard, now: () => START });
  deck.sync(stores.conversations.loadAll(), stores.saved.list());
  return deck;
}

const answer = () => screen.getByRole("textbox") as HTMLTextAreaElement;
const diff = () =>
  [...document.querySelectorAll<HTMLElement>("#review-diff .diff-word")].map((word) => `${word.dataset.kind}:${word.textContent}`);

describe("review dialog", () => {
  it("shows a card with its span marked, checks a typed answer and grades it", () => {
    const deck = deckOf(3);
    const onChecked = vi.fn();
    render(<ReviewDialog deck={deck} onChecked={onChecked} />);
    expect(screen.getByText("Card 1 of 3")).toBeTruthy();
    expect(document.querySelector("#review-sentence .hl.sev-high")!.textContent).toBe("goed");
    expect(document.querySelector("#review-type")!.textContent).toBe("Grammar");

    fireEvent.change(answer(), { target: { value: "yesterday I went it." } });
    fireEvent.click(screen.getByRole("button", { name: "Check" }));
    expect(diff()).toEqual(["right:yesterday", "right:i", "right:went", "right:it"]);
    expect(onChecked).toHaveBeenCalledWith(expect.objectContaining({ answer: "Yesterday I went it" }));
    expect(document.querySelector(".review-grade.suggested")!.textContent).toBe("3 Good");
    // Enter takes the suggested grade.
    fireEvent.keyDown(answer(), { key: "Enter" });
    expect(screen.getByText("Card 2 of 3")).toBeTruthy();
    expect(deck.getState().due).toBe(2);

    // A wrong answer: the diff shows what was missing and extra; key 1 grades Again.
    fireEvent.change(answer(), { target: { value: "Yesterday I buy" } });
    fireEvent.keyDown(answer(), { key: "Enter" });
    expect(diff()).toEqual(["right:yesterday", "right:i", "missing:bought", "missing:it", "extra:buy"]);
    expect(document.querySelector(".review-grade.suggested")!.textContent).toBe("1 Again");
    fireEvent.keyDown(answer(), { key: "4" });
    expect(screen.getByText("Card 3 of 3")).toBeTruthy();

    // While typing, digits are text; the hint shows the suggestion.
    fireEvent.keyDown(answer(), { key: "2" });
    expect(screen.getByText("Card 3 of 3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Hint" }));
    expect(document.querySelector("#review-hint-text")!.textContent).toBe("Try: ate");
    fireEvent.click(screen.getByRole("button", { name: "2 Hard" }));
    expect(document.querySelector("#review-done")!.textContent).toBe("All done for now: 3 cards reviewed.");
    expect(deck.getState().due).toBe(0);
  });

  it("a spoken answer from push-to-talk is checked at once; the speak button follows the recorder", async () => {
    const talk = new StateCell<PushToTalkState>({ phase: "idle", error: null });
    let heard: ((text: string) => void) | null = null;
    const stopSpeech = vi.fn();
    const pushToTalk = Object.assign(talk, {
      toggle: vi.fn(async () => talk.set({ phase: talk.getState().phase === "recording" ? "idle" : "recording", error: null })),
    });
    const listen = vi.fn((onText: (text: string) => void) => {
      heard = onText;
      return () => (heard = null);
    });
    const view = render(<ReviewDialog deck={deckOf(2)} voice={{ pushToTalk, listen, stopSpeech }} />);
    const speak = () => screen.getByRole("button", { name: /Speak|Stop/ });
    expect(speak().textContent).toBe("Speak");
    await act(async () => void fireEvent.click(speak()));
    expect([speak().textContent, stopSpeech.mock.calls.length]).toEqual(["Stop ●", 1]);
    act(() => heard!("yesterday I went it"));
    expect(answer().value).toBe("yesterday I went it");
    expect(diff()).toEqual(["right:yesterday", "right:i", "right:went", "right:it"]);
    expect(document.querySelector("#review-speak")).toBeNull(); // checked: nothing more to say
    expect(document.activeElement).toBe(answer()); // so Enter and 1–4 reach the dialog
    // Text heard after the check does not replace the answer.
    act(() => heard!("something else"));
    expect(answer().value).toBe("yesterday I went it");

    act(() => talk.set({ phase: "idle", error: "microphone unavailable" }));
    expect(document.querySelector("#review-voice-error")!.textContent).toBe("microphone unavailable");
    view.unmount();
    expect(heard).toBeNull(); // the composer has push-to-talk back
  });

  it("with nothing due says so", () => {
    render(<ReviewDialog deck={deckOf(0)} />);
    expect(document.querySelector("#review-done")!.textContent).toBe("Nothing to review now.");
  });
});

describe("Review in the top bar and the progress view", () => {
  const bar = (reviewDue: number, onReview = vi.fn()) =>
    render(
      <TopBar
        dialog="none"
        savedCount={0}
        reviewDue={reviewDue}
        onReview={onReview}
        onProgress={vi.fn()}
        onSaved={vi.fn()}
        onSignIn={vi.fn()}
        onSettings={vi.fn()}
      />,
    );

  it("shows Review (n) only while cards are due", () => {
    bar(0);
    expect(document.querySelector("#review-button")).toBeNull();
    cleanup();
    const onReview = vi.fn();
    bar(3, onReview);
    fireEvent.click(screen.getByRole("button", { name: "Review (3)" }));
    expect(onReview).toHaveBeenCalledOnce();
  });

  it("the progress section counts learned and due cards and the retention", () => {
    const deck = deckOf(3);
    const [first, second] = deck.dueCards();
    act(() => void deck.grade(first.id, 3));
    act(() => void deck.grade(second.id, 1));
    render(<ReviewProgress load={() => deck.progress()} />);
    expect(document.querySelector("#review-learned")!.textContent).toBe("1 of 3 cards learned");
    expect(document.querySelector("#review-due-today")!.textContent).toBe("1 due today");
    expect(document.querySelector("#review-retention")!.textContent).toBe("Retention: not yet measured");
  });
});

describe("the window's review entry", () => {
  function windowWith(due: number) {
    const win = createWindow();
    const state = new StateCell<DeckState>({ due });
    const open = vi.fn(() => win.ui.setReviewOpen(true));
    render(
      cloneElement(win.element, {
        review: { due: state, open },
        dialogs: { review: () => <div id="review-content" /> },
      }),
    );
    return { win, state, open };
  }
  const ctrlR = () => {
    const event = new KeyboardEvent("keydown", { key: "r", ctrlKey: true, cancelable: true });
    act(() => void window.dispatchEvent(event));
    return event;
  };

  it("Ctrl+R opens the review while cards are due and no dialog is open, and never reloads", () => {
    const { win, state, open } = windowWith(0);
    expect(ctrlR().defaultPrevented).toBe(true);
    expect(open).not.toHaveBeenCalled();

    act(() => state.set({ due: 2 }));
    expect(screen.getByRole("button", { name: "Review (2)" })).toBeTruthy();
    act(() => win.ui.setSavedOpen(true));
    ctrlR();
    expect(open).not.toHaveBeenCalled();
    act(() => win.ui.setSavedOpen(false));

    ctrlR();
    expect(open).toHaveBeenCalledOnce();
    expect(document.querySelector("#dialog-review #review-content")).not.toBeNull();
  });
});
