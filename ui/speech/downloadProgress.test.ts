import { describe, expect, it } from "vitest";
import { createBridge } from "../core/bridge";
import { DownloadProgressStore, downloadPercent, downloadText } from "./downloadProgress";

describe("download bar text", () => {
  it.each<[string, number, number, string, number | null]>([
    ["speech model", 62_400_000, 148_000_000, "Downloading speech model… 42% (62/148 MB)", 42],
    ["speech model", 0, 147_964_211, "Downloading speech model… 0% (0/148 MB)", 0],
    // Halves go up, both in the percentage and in megabytes.
    ["voice model", 1_500_000, 200_000_000, "Downloading voice model… 1% (2/200 MB)", 1],
    ["voice model", 5, 1000, "Downloading voice model… 1% (0/0 MB)", 1],
    ["voice model", 4, 1000, "Downloading voice model… 0% (0/0 MB)", 0],
    // A share that floating point would put just under a half (14.499999…) still rounds up.
    ["speech model", 145, 1000, "Downloading speech model… 15% (0/0 MB)", 15],
    ["speech model", 148_000_000, 148_000_000, "Downloading speech model… 100% (148/148 MB)", 100],
    // More received than declared: capped at 100 %.
    ["speech model", 150_000_000, 148_000_000, "Downloading speech model… 100% (150/148 MB)", 100],
    // No declared size: megabytes only, and an indeterminate bar.
    ["speech model", 999_999, 0, "Downloading speech model… 1 MB", null],
    ["voice model", 499_999, 0, "Downloading voice model… 0 MB", null],
    ["voice model", 0, 0, "Downloading voice model… 0 MB", null],
  ])("%s %i of %i", (label, received, total, text, percent) => {
    expect(downloadText({ label, received, total })).toBe(text);
    expect(downloadPercent({ label, received, total })).toBe(percent);
  });
});

describe("DownloadProgressStore", () => {
  it("keeps the latest progress until a download finishes", async () => {
    const bridge = createBridge({ call: async () => '{"ok":null}' });
    const store = new DownloadProgressStore(bridge.listen);
    await store.start();
    const seen: Array<string | null> = [];
    store.subscribe(() => seen.push(store.progress && downloadText(store.progress)));

    expect(store.progress).toBeNull();
    bridge.deliver("model-progress", '{"label":"speech model","received":1000000,"total":3000000}');
    bridge.deliver("model-progress", '{"label":"speech model","received":3000000,"total":3000000}');
    expect(store.progress).toEqual({ label: "speech model", received: 3_000_000, total: 3_000_000 });
    bridge.deliver("model-download-finished", "null");
    expect(store.progress).toBeNull();
    expect(seen).toEqual(["Downloading speech model… 33% (1/3 MB)", "Downloading speech model… 100% (3/3 MB)", null]);

    // A later download shows again; after stop nothing is followed.
    bridge.deliver("model-progress", '{"label":"voice model","received":0,"total":0}');
    expect(store.progress?.label).toBe("voice model");
    store.stop();
    bridge.deliver("model-download-finished", "null");
    expect(store.progress?.label).toBe("voice model");
  });

  it("takes the bar away when the download fails", async () => {
    const bridge = createBridge({ call: async () => '{"ok":null}' });
    const store = new DownloadProgressStore(bridge.listen);
    await store.start();
    bridge.deliver("model-progress", '{"label":"conversation model","received":31000000,"total":100000000}');
    expect(store.progress?.received).toBe(31_000_000);
    bridge.deliver(
      "model-download-failed",
      '{"label":"conversation model","error":"not enough disk space for the conversation model (100 MB needed, 12 MB free)"}',
    );
    expect(store.progress).toBeNull();
  });
});
