import { describe, expect, it } from "vitest";
import type { DownloadProgress } from "./bridge";
import { StateCell } from "./observable";
import {
  PARTNER_DOWNLOAD_LABEL,
  PartnerReportCell,
  TimeLeft,
  downloadingText,
  partnerFailure,
  sizeText,
  timeLeftText,
} from "./partnerReport";

const GB = 1_100_000_000;

describe("time left", () => {
  it("follows the recent rate of a steady download", () => {
    const left = new TimeLeft();
    // 10 MB/s for 5 s.
    for (let s = 0; s <= 5; s++) left.note(s * 10_000_000, s * 1000);
    expect(left.secondsLeft(GB, 5000)).toBeCloseTo((GB - 50_000_000) / 10_000_000, 5);
  });

  it("knows nothing before two seconds of progress, of a download without a size, or of one that stalled", () => {
    const left = new TimeLeft();
    left.note(0, 0);
    left.note(1_000_000, 1000);
    expect(left.secondsLeft(GB, 1000)).toBeNull();
    left.note(3_000_000, 3000);
    expect(left.secondsLeft(GB, 3000)).not.toBeNull();
    expect(left.secondsLeft(0, 3000)).toBeNull();
    expect(left.stalled(12_999)).toBe(false);
    expect(left.stalled(13_000)).toBe(true);
    expect(left.secondsLeft(GB, 13_000)).toBeNull();
  });

  it("uses the last half minute, so a faster connection shows soon", () => {
    const left = new TimeLeft();
    // 1 MB/s for a minute, then 20 MB/s for 30 s.
    let received = 0;
    for (let s = 0; s <= 60; s++) left.note((received = s * 1_000_000), s * 1000);
    for (let s = 61; s <= 90; s++) left.note((received += 20_000_000), s * 1000);
    const seconds = left.secondsLeft(GB, 90_000)!;
    expect(seconds).toBeLessThan((GB - received) / 15_000_000);
  });

  it("starts afresh for a new download", () => {
    const left = new TimeLeft();
    left.note(500_000_000, 0);
    left.note(600_000_000, 10_000);
    left.note(1_000_000, 11_000);
    left.note(2_000_000, 12_000);
    expect(left.secondsLeft(GB, 12_000)).toBeNull();
    left.note(21_000_000, 14_000);
    // The rate of this download alone: 20 MB in 3 s.
    expect(left.secondsLeft(GB, 14_000)).toBeCloseTo((GB - 21_000_000) / (20_000_000 / 3), 5);
  });
});

describe("the texts", () => {
  it.each<[number, string]>([
    [1_100_000_000, "1.1 GB"],
    [938_000_000, "938 MB"],
    [400_000, "1 MB"],
  ])("size %i is %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each<[number, string]>([
    [20, "less than a minute left"],
    [80, "about a minute left"],
    [240, "about 4 minutes left"],
  ])("%i s is %s", (seconds, text) => expect(timeLeftText(seconds)).toBe(text));

  const progress = (received: number, total: number): DownloadProgress => ({ label: PARTNER_DOWNLOAD_LABEL, received, total });

  it("says what downloads, how far, how long it will take, and that the learner may look around", () => {
    expect(downloadingText(progress(418_000_000, GB), 240, false)).toBe(
      "Downloading the conversation partner (1.1 GB) — 38 %, about 4 minutes left. You can look around meanwhile.",
    );
    expect(downloadingText(progress(418_000_000, GB), null, false)).toBe(
      "Downloading the conversation partner (1.1 GB) — 38 %. You can look around meanwhile.",
    );
    expect(downloadingText(progress(418_000_000, GB), null, true)).toBe(
      "Downloading the conversation partner (1.1 GB) — 38 %, waiting for the connection. You can look around meanwhile.",
    );
    expect(downloadingText(progress(120_000_000, 0), null, false)).toBe(
      "Downloading the conversation partner — 120 MB so far. You can look around meanwhile.",
    );
  });

  it.each<[string, string | null]>([
    [
      "Could not resolve host: models.example",
      "Quelvio couldn't download its conversation partner: no internet connection. Connect and press Retry, or choose an online practice service in Settings.",
    ],
    [
      "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "Quelvio couldn't download its conversation partner: its server does not answer. Press Retry later, or choose an online practice service in Settings.",
    ],
    [
      "The requested URL returned error: 404",
      "Quelvio couldn't download its conversation partner: its server answered 404. Press Retry later, or choose an online practice service in Settings.",
    ],
    [
      "not enough disk space for the conversation model (1181 MB needed, 420 MB free)",
      "Quelvio couldn't download its conversation partner: not enough disk space. Free some space and press Retry, or choose an online practice service in Settings.",
    ],
    [
      "the practice service ended while loading the model (exit status 134); see /d/logs/service.log",
      "Quelvio couldn't start its conversation partner. Press Retry, or choose an online practice service in Settings.",
    ],
    [
      "can't read /d/conversation-model.gguf: Permission denied",
      "Quelvio can't read its conversation partner's file. Check the file and press Retry, or choose an online practice service in Settings.",
    ],
    ["download already in progress", null],
    ["the conversation partner was stopped", null],
  ])("names what failed: %s", (reason, text) => {
    const failure = partnerFailure(reason);
    expect(failure?.text ?? null).toBe(text);
    if (failure) expect(failure.cause).toBe(reason);
  });
});

describe("PartnerReportCell", () => {
  function setup(local = true) {
    const download = new StateCell<{ progress: DownloadProgress | null }>({ progress: null });
    const failure = new StateCell<string | null>(null);
    let now = 0;
    const timers: (() => void)[] = [];
    const choice = { local };
    const cell = new PartnerReportCell({
      download,
      failure,
      local: () => choice.local,
      now: () => now,
      setTimer: (run) => timers.push(run),
      clearTimer: () => void timers.splice(0),
    });
    return { cell, download, failure, choice, timers, at: (ms: number) => (now = ms) };
  }

  it("shows the partner's download with time left, then a failure with its cause, and nothing once ready", () => {
    const { cell, download, failure, timers, at } = setup();
    expect(cell.getState()).toBeNull();
    download.set({ progress: { label: PARTNER_DOWNLOAD_LABEL, received: 0, total: GB } });
    at(4000);
    download.set({ progress: { label: PARTNER_DOWNLOAD_LABEL, received: 40_000_000, total: GB } });
    expect(cell.getState()).toEqual({
      kind: "downloading",
      text: "Downloading the conversation partner (1.1 GB) — 3 %, about 2 minutes left. You can look around meanwhile.",
    });
    // No bytes for a while: the tick says the download waits.
    at(15_000);
    timers.shift()!();
    expect(cell.getState()?.text).toContain("waiting for the connection");

    download.set({ progress: null });
    failure.set("Could not resolve host: models.example");
    expect(cell.getState()).toMatchObject({ kind: "failed", cause: "Could not resolve host: models.example" });
    failure.set(null);
    expect(cell.getState()).toBeNull();
  });

  it("says nothing of other models' downloads, nor of this computer's partner when the learner chose an online one", () => {
    const { cell, download, failure, choice } = setup();
    download.set({ progress: { label: "speech model", received: 1, total: 2 } });
    expect(cell.getState()).toBeNull();
    failure.set("Could not resolve host: models.example");
    expect(cell.getState()?.kind).toBe("failed");
    choice.local = false;
    cell.refresh();
    expect(cell.getState()).toBeNull();
  });
});
