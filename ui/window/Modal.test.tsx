// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

afterEach(cleanup);

function setup() {
  const onClose = vi.fn();
  render(
    <Modal name="signin" title="Sign in" accessibleName="Authentication" onClose={onClose}>
      <p>Some text</p>
    </Modal>,
  );
  const dialog = screen.getByRole("dialog", { name: "Authentication" });
  const overlay = screen.getByTestId("overlay-signin");
  return { onClose, dialog, overlay };
}

const press = (down: Element, up: Element) => {
  fireEvent.mouseDown(down);
  fireEvent.mouseUp(up);
  // A press that starts and ends on different elements clicks their common ancestor.
  let target: Element = up;
  while (!target.contains(down)) target = target.parentElement!;
  fireEvent.click(target);
};

describe("modal frame", () => {
  it("is a modal dialog named by its accessible name, titled by its title", () => {
    const { dialog } = setup();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(screen.getByRole("heading").textContent).toBe("Sign in");
  });

  it.each([
    { name: "the close button", act: () => fireEvent.click(screen.getByRole("button", { name: "Close" })), closes: true },
    { name: "the dark area", act: () => press(screen.getByTestId("overlay-signin"), screen.getByTestId("overlay-signin")), closes: true },
    { name: "the card's text", act: () => press(screen.getByText("Some text"), screen.getByText("Some text")), closes: false },
    { name: "the card's empty space", act: () => press(screen.getByRole("dialog"), screen.getByRole("dialog")), closes: false },
    { name: "a drag from the card to the dark area", act: () => press(screen.getByText("Some text"), screen.getByTestId("overlay-signin")), closes: false },
    { name: "the Escape key", act: () => fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" }), closes: false },
  ])("pressing $name closes: $closes", ({ act, closes }) => {
    const { onClose } = setup();
    act();
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it.each([
    { name: "a dialog button of the top bar acts instead of closing", marked: true, toggled: 1, closed: 0 },
    { name: "any other element under the dark area just closes", marked: false, toggled: 0, closed: 1 },
  ])("pressing the dark area over $name", ({ marked, toggled, closed }) => {
    const toggle = vi.fn();
    const button = document.createElement("button");
    if (marked) button.setAttribute("data-dialog-toggle", "");
    button.addEventListener("click", toggle);
    document.body.appendChild(button);
    const { onClose, overlay } = setup();
    // The point lies over the button, which sits under the overlay (and its spots).
    document.elementsFromPoint = () => [overlay, button, document.body];
    try {
      press(overlay, overlay);
      expect([toggle.mock.calls.length, onClose.mock.calls.length]).toEqual([toggled, closed]);
    } finally {
      delete (document as { elementsFromPoint?: unknown }).elementsFromPoint;
      button.remove();
    }
  });
});
