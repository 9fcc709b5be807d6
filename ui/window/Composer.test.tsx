// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Composer } from "./Composer";

afterEach(cleanup);

function setup(input: string, busy = false, stoppable = false) {
  const onSend = vi.fn();
  const onStop = vi.fn();
  render(<Composer input={input} onInput={() => {}} busy={busy} onSend={onSend} onStop={stoppable ? onStop : undefined} />);
  const area = screen.getByRole("textbox");
  expect(area.getAttribute("placeholder")).toBe("Type or tap Speak…  (Enter to send, Shift+Enter for a new line)");
  return { onSend, onStop, area };
}

describe("composer keys", () => {
  it.each([
    { name: "Enter with text sends it", input: "Hello there", shiftKey: false, sent: ["Hello there"], lineBreakKept: false },
    // The engine ignores blank text; the key still must not add a line break.
    { name: "Enter in an empty composer adds no line", input: "", shiftKey: false, sent: [""], lineBreakKept: false },
    { name: "Enter while a turn is in flight still hands over", input: "again", shiftKey: false, sent: ["again"], lineBreakKept: false },
    { name: "Shift+Enter inserts a line and sends nothing", input: "first", shiftKey: true, sent: [], lineBreakKept: true },
  ])("$name", ({ input, shiftKey, sent, lineBreakKept }) => {
    const { onSend, area } = setup(input, input === "again");
    const notPrevented = fireEvent.keyDown(area, { key: "Enter", shiftKey });
    expect(notPrevented).toBe(lineBreakKept);
    expect(onSend.mock.calls.map((call) => call[0])).toEqual(sent);
  });

  it("other keys are left to the text area", () => {
    const { onSend, area } = setup("abc");
    expect(fireEvent.keyDown(area, { key: "a" })).toBe(true);
    expect(onSend).not.toHaveBeenCalled();
  });
});

describe("send button", () => {
  it.each([
    { input: "hi", busy: false, stoppable: true, label: "Send", enabled: true, sends: 1, stops: 0 },
    { input: "   \n ", busy: false, stoppable: true, label: "Send", enabled: false, sends: 0, stops: 0 },
    { input: "hi", busy: true, stoppable: false, label: "…", enabled: false, sends: 0, stops: 0 },
    // While a turn is in flight Stop takes the button's place and fires the turn's handle.
    { input: "hi", busy: true, stoppable: true, label: "Stop", enabled: true, sends: 0, stops: 1 },
  ])("input $input busy $busy: $label", ({ input, busy, stoppable, label, enabled, sends, stops }) => {
    const { onSend, onStop } = setup(input, busy, stoppable);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((button) => button.textContent)).toEqual([label]);
    expect((buttons[0] as HTMLButtonElement).disabled).toBe(!enabled);
    fireEvent.click(buttons[0]);
    expect([onSend.mock.calls.length, onStop.mock.calls.length]).toEqual([sends, stops]);
  });
});

describe("text area height", () => {
  it.each([
    { contentHeight: 60, height: "60px" },
    { contentHeight: 400, height: "140px" },
  ])("content of $contentHeight px gives $height", ({ contentHeight, height }) => {
    const spy = vi.spyOn(HTMLTextAreaElement.prototype, "scrollHeight", "get").mockReturnValue(contentHeight);
    try {
      const { area } = setup("some\ntext");
      expect(area.style.height).toBe(height);
    } finally {
      spy.mockRestore();
    }
  });
});
