// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Composer } from "./Composer";

afterEach(cleanup);

function setup(input: string, busy = false) {
  const onSend = vi.fn();
  render(<Composer input={input} onInput={() => {}} busy={busy} onSend={onSend} />);
  const area = screen.getByRole("textbox");
  expect(area.getAttribute("placeholder")).toBe("Type or tap Speak…  (Enter to send, Shift+Enter for a new line)");
  return { onSend, area };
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
    { input: "hi", busy: false, label: "Send", enabled: true },
    { input: "   \n ", busy: false, label: "Send", enabled: false },
    { input: "hi", busy: true, label: "…", enabled: false },
  ])("input $input busy $busy", ({ input, busy, label, enabled }) => {
    const { onSend } = setup(input, busy);
    const button = screen.getByRole("button", { name: label });
    expect((button as HTMLButtonElement).disabled).toBe(!enabled);
    fireEvent.click(button);
    expect(onSend).toHaveBeenCalledTimes(enabled ? 1 : 0);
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
