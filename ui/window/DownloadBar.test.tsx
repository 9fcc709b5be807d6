// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createBridge } from "../core/bridge";
import { DownloadProgressStore } from "../speech/downloadProgress";
import { DownloadBar } from "./DownloadBar";

afterEach(cleanup);

describe("download bar", () => {
  it("shows the latest progress and disappears when the download finishes", async () => {
    const bridge = createBridge({ call: async () => '{"ok":null}' });
    const downloads = new DownloadProgressStore(bridge.listen);
    await downloads.start();
    const { container } = render(<DownloadBar downloads={downloads} />);
    const bar = () => container.querySelector("#download-bar");
    const fill = () => container.querySelector<HTMLElement>(".download-fill")!;
    expect(bar()).toBeNull();

    act(() => bridge.deliver("model-progress", '{"label":"speech model","received":62400000,"total":148000000}'));
    expect(container.querySelector("#download-text")!.textContent).toBe("Downloading speech model… 42% (62/148 MB)");
    expect(fill().style.width).toBe("42%");
    expect(fill().classList.contains("indeterminate")).toBe(false);

    // Unknown size: megabytes only and a sliding fill of its own width.
    act(() => bridge.deliver("model-progress", '{"label":"voice model","received":999999,"total":0}'));
    expect(container.querySelector("#download-text")!.textContent).toBe("Downloading voice model… 1 MB");
    expect(fill().classList.contains("indeterminate")).toBe(true);
    expect(fill().style.width).toBe("");

    act(() => bridge.deliver("model-download-finished", "null"));
    expect(bar()).toBeNull();
  });
});
