// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CRASH_TEXT, ErrorBoundary } from "./ErrorBoundary";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Broken({ value }: { value: unknown }): never {
  throw value;
}

describe("error boundary", () => {
  it.each([
    { name: "an error", thrown: new TypeError("Cannot read properties of null"), detail: "Cannot read properties of null" },
    { name: "a plain text", thrown: "bad state", detail: "bad state" },
  ])("a part of the window that throws $name leaves a message with Reload, not an empty window", ({ thrown, detail }) => {
    // React reports a caught failure on the console; keep the test output clean.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const onReload = vi.fn();
    render(
      <ErrorBoundary onReload={onReload}>
        <div>before</div>
        <Broken value={thrown} />
      </ErrorBoundary>,
    );
    const crash = screen.getByRole("alert");
    expect(crash.textContent).toContain(CRASH_TEXT);
    expect(crash.textContent).toContain(detail);
    expect(screen.queryByText("before")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    expect(onReload).toHaveBeenCalledTimes(1);
  });

  it("draws the window as it is while nothing fails", () => {
    render(
      <ErrorBoundary onReload={() => {}}>
        <div>the window</div>
      </ErrorBoundary>,
    );
    expect(screen.getByText("the window")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
