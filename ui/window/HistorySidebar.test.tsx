// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HistorySidebar } from "./HistorySidebar";
import type { ConversationSummary } from "./ports";

afterEach(cleanup);

const LIST: ConversationSummary[] = [
  { id: "a1", title: "Travel plans for the summer holidays in the mountains", createdAt: 1, updatedAt: 1_700_000_000_000 },
  { id: "b2", title: "Job interview", createdAt: 1, updatedAt: 1_690_000_000_000 },
];

function setup(list = LIST) {
  const handlers = {
    onNew: vi.fn(),
    onOpen: vi.fn(),
    onRename: vi.fn(),
    onExport: vi.fn(),
    onDelete: vi.fn(),
  };
  render(<HistorySidebar list={list} currentId="b2" {...handlers} />);
  const row = (id: string) => screen.getAllByTestId("history-item").find((item) => item.dataset.id === id)!;
  return { ...handlers, row };
}

describe("history sidebar", () => {
  it("lists rows in the given order with the current one marked and whole titles as tooltips", () => {
    const { row } = setup();
    expect(screen.getAllByTestId("history-item").map((item) => item.dataset.id)).toEqual(["a1", "b2"]);
    expect(row("b2").classList.contains("current")).toBe(true);
    expect(row("a1").classList.contains("current")).toBe(false);
    expect(within(row("a1")).getByText(LIST[0].title).getAttribute("title")).toBe(LIST[0].title);
  });

  it("shows the empty hint without conversations", () => {
    setup([]);
    expect(screen.getByText("Your saved conversations will appear here.")).toBeTruthy();
    expect(screen.queryAllByTestId("history-item")).toEqual([]);
  });

  it("opens a row when pressed, but not when one of its buttons is pressed", () => {
    const { row, onOpen, onExport } = setup();
    fireEvent.click(row("a1"));
    expect(onOpen).toHaveBeenCalledWith("a1");
    onOpen.mockClear();
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Export" }));
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Delete" }));
    expect(onOpen).not.toHaveBeenCalled();
    expect(onExport).toHaveBeenCalledWith(LIST[0]);
  });

  it.each([
    {
      name: "Enter stores the new title once, even when the field then loses the focus",
      finish: (field: HTMLElement) =>
        // In one batch, so the field is still there when it reports the blur.
        act(() => {
          fireEvent.keyDown(field, { key: "Enter" });
          fireEvent.blur(field);
        }),
    },
    { name: "leaving the field stores the new title", finish: (field: HTMLElement) => fireEvent.blur(field) },
  ])("rename: $name", ({ finish }) => {
    const { row, onRename, onOpen } = setup();
    fireEvent.click(within(row("b2")).getByRole("button", { name: "Rename" }));
    const field = within(row("b2")).getByRole("textbox", { name: "Title" });
    expect(document.activeElement).toBe(field);
    expect((field as HTMLInputElement).value).toBe("Job interview");
    fireEvent.click(field);
    fireEvent.change(field, { target: { value: "Interview practice" } });
    finish(field);
    expect(onRename.mock.calls).toEqual([["b2", "Interview practice"]]);
    expect(onOpen).not.toHaveBeenCalled();
    expect(within(row("b2")).queryByRole("textbox")).toBeNull();
    expect(within(row("b2")).getByText("Job interview")).toBeTruthy();
  });

  it("renaming another row first stores the one being edited", () => {
    const { row, onRename } = setup();
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Rename" }));
    const field = within(row("a1")).getByRole("textbox", { name: "Title" });
    fireEvent.change(field, { target: { value: "Mountains" } });
    fireEvent.blur(field);
    fireEvent.click(within(row("b2")).getByRole("button", { name: "Rename" }));
    expect(within(row("b2")).getByRole("textbox", { name: "Title" })).toBeTruthy();
    fireEvent.blur(within(row("b2")).getByRole("textbox", { name: "Title" }));
    expect(onRename.mock.calls).toEqual([
      ["a1", "Mountains"],
      ["b2", "Job interview"],
    ]);
  });

  it("delete asks first: cancel keeps the conversation, confirm removes it", () => {
    const { row, onDelete } = setup();
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Delete" }));
    expect(onDelete).not.toHaveBeenCalled();
    expect(within(row("a1")).getByText("Delete?")).toBeTruthy();
    expect(within(row("a1")).queryByRole("button", { name: "Rename" })).toBeNull();
    // Only the asked row changes.
    expect(within(row("b2")).queryByText("Delete?")).toBeNull();

    fireEvent.click(within(row("a1")).getByRole("button", { name: "Cancel" }));
    expect(onDelete).not.toHaveBeenCalled();
    expect(within(row("a1")).queryByText("Delete?")).toBeNull();

    fireEvent.click(within(row("a1")).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Confirm delete" }));
    expect(onDelete.mock.calls).toEqual([["a1"]]);
  });

  it("asking to delete another row moves the question there", () => {
    const { row } = setup();
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(row("b2")).getByRole("button", { name: "Delete" }));
    expect(within(row("a1")).queryByText("Delete?")).toBeNull();
    expect(within(row("b2")).getByText("Delete?")).toBeTruthy();
  });

  it("makes each row's main area a button named by its title that opens the row", () => {
    const { row, onOpen } = setup();
    const main = within(row("b2")).getByRole("button", { name: /^Job interview/ });
    expect(main.getAttribute("aria-current")).toBe("true");
    expect(
      within(row("a1"))
        .getByRole("button", { name: new RegExp(`^${LIST[0].title}`) })
        .getAttribute("aria-current"),
    ).toBeNull();
    fireEvent.click(main);
    expect(onOpen.mock.calls).toEqual([["b2"]]);
    expect(within(row("a1")).getByText(LIST[0].title).getAttribute("dir")).toBe("auto");
  });

  it("selects the title when renaming starts; Escape keeps the stored title and gives the focus back to the row", () => {
    const { row, onRename } = setup();
    fireEvent.click(within(row("b2")).getByRole("button", { name: "Rename" }));
    const field = within(row("b2")).getByRole("textbox", { name: "Title" }) as HTMLInputElement;
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "Job interview".length]);
    fireEvent.change(field, { target: { value: "Something else" } });
    act(() => {
      fireEvent.keyDown(field, { key: "Escape" });
      fireEvent.blur(field);
    });
    expect(onRename).not.toHaveBeenCalled();
    expect(within(row("b2")).queryByRole("textbox")).toBeNull();
    expect(document.activeElement).toBe(within(row("b2")).getByRole("button", { name: /^Job interview/ }));
  });

  it("Enter in the title field gives the focus back to the row's main button", () => {
    const { row } = setup();
    fireEvent.click(within(row("a1")).getByRole("button", { name: "Rename" }));
    fireEvent.keyDown(within(row("a1")).getByRole("textbox", { name: "Title" }), { key: "Enter" });
    expect(document.activeElement).toBe(row("a1").querySelector(".history-main"));
  });

  it.each([
    { name: "the row after it", list: LIST, remove: "a1", next: "b2" },
    { name: "the row before it when it was the last", list: LIST, remove: "b2", next: "a1" },
    { name: "+ New when no row is left", list: LIST.slice(0, 1), remove: "a1", next: null },
  ])("keyboard deletion: the question takes the focus, and then $name", ({ list, remove, next }) => {
    const handlers = { onNew: vi.fn(), onOpen: vi.fn(), onRename: vi.fn(), onExport: vi.fn() };
    const Sidebar = ({ shown }: { shown: ConversationSummary[] }) => (
      <HistorySidebar
        list={shown}
        currentId=""
        {...handlers}
        onDelete={(id) => view.rerender(<Sidebar shown={shown.filter((s) => s.id !== id)} />)}
      />
    );
    const view = render(<Sidebar shown={list} />);
    const row = (id: string) => screen.getAllByTestId("history-item").find((item) => item.dataset.id === id)!;
    fireEvent.click(within(row(remove)).getByRole("button", { name: "Delete" }));
    expect(document.activeElement).toBe(within(row(remove)).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(row(remove)).getByRole("button", { name: "Cancel" }));
    expect(document.activeElement).toBe(within(row(remove)).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(row(remove)).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(row(remove)).getByRole("button", { name: "Confirm delete" }));
    expect(screen.queryAllByTestId("history-item").map((item) => item.dataset.id)).not.toContain(remove);
    expect(document.activeElement).toBe(next ? row(next).querySelector(".history-main") : screen.getByRole("button", { name: "+ New" }));
  });

  it("+ New starts a new conversation", () => {
    const { onNew } = setup();
    fireEvent.click(screen.getByRole("button", { name: "+ New" }));
    expect(onNew).toHaveBeenCalledTimes(1);
  });
});
