// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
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
    {
      name: "a drag from the card to the dark area",
      act: () => press(screen.getByText("Some text"), screen.getByTestId("overlay-signin")),
      closes: false,
    },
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

describe("modal focus", () => {
  function Opened({ open, second, children }: { open: boolean; second?: boolean; children?: ReactNode }) {
    return (
      <>
        <button type="button" id="opener">
          Open
        </button>
        {open ? (
          <Modal name="settings" title="Settings" onClose={() => {}}>
            {children ?? (
              <>
                <input aria-label="First" />
                <button type="button">Last</button>
              </>
            )}
          </Modal>
        ) : null}
        {second ? (
          <Modal name="signin" title="Sign in" onClose={() => {}}>
            <input aria-label="Top first" />
            <button type="button">Top last</button>
          </Modal>
        ) : null}
      </>
    );
  }

  const tab = (shift = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });

  it("moves into the dialog's first control on open and back to the opener on close", () => {
    const view = render(<Opened open={false} />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    view.rerender(<Opened open />);
    expect(document.activeElement).toBe(screen.getByLabelText("First"));
    view.rerender(<Opened open={false} />);
    expect(document.activeElement).toBe(opener);
  });

  it("focuses the close button of a dialog whose content has no control", () => {
    render(<Opened open>{<p>Only text</p>}</Opened>);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
  });

  it("keeps Tab and Shift+Tab going round inside the dialog", () => {
    render(<Opened open />);
    const close = screen.getByRole("button", { name: "Close" });
    const last = screen.getByRole("button", { name: "Last" });
    last.focus();
    tab();
    expect(document.activeElement).toBe(close);
    tab(true);
    expect(document.activeElement).toBe(last);
    // From outside (the focus was lost to the page), Tab comes back in.
    (document.activeElement as HTMLElement).blur();
    tab();
    expect(document.activeElement).toBe(close);
  });

  it("only the topmost of two open dialogs holds the focus", () => {
    render(<Opened open second />);
    expect(document.activeElement).toBe(screen.getByLabelText("Top first"));
    screen.getByRole("button", { name: "Top last" }).focus();
    tab();
    expect(document.activeElement).toBe(within(screen.getByRole("dialog", { name: "Sign in" })).getByRole("button", { name: "Close" }));
  });

  it("leaves the focus where it was put on purpose when the dialog closes", () => {
    const view = render(
      <>
        <textarea aria-label="Composer" />
        <Opened open />
      </>,
    );
    screen.getByLabelText("Composer").focus();
    view.rerender(
      <>
        <textarea aria-label="Composer" />
        <Opened open={false} />
      </>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText("Composer"));
  });
});
