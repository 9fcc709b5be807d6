// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SavedCorrectionStore, SavedCorrections } from "../core/savedCorrections";
import { memoryKeyValueStore } from "../core/stores";
import { Modal } from "./Modal";
import { SavedDialog } from "./SavedDialog";
import { evaluationOf } from "./testing/harness";

afterEach(cleanup);

function setup(count: number) {
  let now = 1000;
  const saved = new SavedCorrections(new SavedCorrectionStore(memoryKeyValueStore()), () => now++);
  for (let i = 0; i < count; i++) saved.toggle(`m${i}`, `c${i}`, evaluationOf(`Sentence number ${i}`));
  const onOpen = vi.fn();
  const onClose = vi.fn();
  render(
    <Modal name="saved" title="Saved corrections" onClose={onClose}>
      <SavedDialog saved={saved} onOpenConversation={onOpen} onClose={onClose} />
    </Modal>,
  );
  const entries = () => screen.queryAllByTestId("saved-entry");
  return { saved, onOpen, onClose, entries };
}

describe("saved corrections dialog", () => {
  it("lists the saved cards newest first, each finished and starred as saved", () => {
    const { entries } = setup(3);
    expect(entries().map((entry) => entry.dataset.convId)).toEqual(["c2", "c1", "c0"]);
    const card = within(entries()[0]).getByTestId("corr-card");
    expect(card.dataset.status).toBe("done");
    expect(card.querySelector(".corr-original")!.textContent).toBe("Sentence number 2");
    const star = within(card).getByRole("button", { name: "Remove from saved" });
    expect([star.textContent, star.classList.contains("saved")]).toEqual(["★", true]);
  });

  it("Open conversation opens the entry's conversation and closes the dialog", () => {
    const { entries, onOpen, onClose } = setup(2);
    fireEvent.click(within(entries()[1]).getByRole("button", { name: "Open conversation" }));
    expect(onOpen.mock.calls).toEqual([["c0"]]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("the star removes the entry and the focus moves to the next star; the last one leaves the hint at once", () => {
    const { entries, saved } = setup(2);
    act(() => fireEvent.click(within(entries()[0]).getByRole("button", { name: "Remove from saved" })));
    expect(saved.getState().map((entry) => entry.id)).toEqual(["m0"]);
    expect(document.activeElement).toBe(within(entries()[0]).getByRole("button", { name: "Remove from saved" }));
    act(() => fireEvent.click(within(entries()[0]).getByRole("button", { name: "Remove from saved" })));
    expect(entries()).toEqual([]);
    expect(screen.getByText("Star a correction card (☆) to save it here.")).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });

  it("with nothing saved shows the hint", () => {
    setup(0);
    expect(screen.getByText("Star a correction card (☆) to save it here.")).toBeTruthy();
  });
});
