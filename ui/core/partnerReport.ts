// What the window says about the conversation partner on this computer while it is not
// ready: its model downloading (size, share, time left), or what failed and what to do,
// with the native cause on a line of its own. Plain logic: the window draws the report.

import type { DownloadProgress } from "./bridge";
import { StateCell, type Subscribable } from "./observable";

/** The label of the conversation model's download events. */
export const PARTNER_DOWNLOAD_LABEL = "conversation model";

/** Spells shorter than this tell nothing of a rate. */
const RATE_WINDOW_MS = 30_000;
const MIN_SPAN_MS = 2_000;
/** No new bytes for this long: the download waits for the connection. */
export const STALLED_AFTER_MS = 10_000;

interface Sample {
  at: number;
  received: number;
}

/**
 * Time left of one download, from its progress over the last half minute: null until a
 * rate is known, or when the size is not. `stalled` once no bytes came for a while.
 */
export class TimeLeft {
  #samples: Sample[] = [];
  #lastChange = 0;

  /** A progress report at `at` (ms). A smaller count than before starts afresh (a new download). */
  note(received: number, at: number): void {
    const last = this.#samples.at(-1);
    if (last && received < last.received) this.#samples = [];
    if (!last || received !== last.received || this.#samples.length === 0) this.#lastChange = at;
    this.#samples.push({ at, received });
    while (this.#samples.length > 2 && at - this.#samples[1].at >= RATE_WINDOW_MS) this.#samples.shift();
  }

  /** No download runs: the next one starts afresh. */
  reset(): void {
    this.#samples = [];
  }

  stalled(now: number): boolean {
    return this.#samples.length > 0 && now - this.#lastChange >= STALLED_AFTER_MS;
  }

  /** Seconds until `total` at the recent rate; null when unknown. */
  secondsLeft(total: number, now: number): number | null {
    if (total <= 0 || this.#samples.length < 2 || this.stalled(now)) return null;
    const first = this.#samples[0];
    const last = this.#samples.at(-1)!;
    const span = last.at - first.at;
    const bytes = last.received - first.received;
    if (span < MIN_SPAN_MS || bytes <= 0) return null;
    return Math.max(0, (total - last.received) / (bytes / (span / 1000)));
  }
}

/** "1.1 GB" from a gigabyte up, else whole megabytes (decimal, as the download bar counts). */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(bytes / 1e6))} MB`;
}

export function timeLeftText(seconds: number): string {
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  return minutes <= 1 ? "about a minute left" : `about ${minutes} minutes left`;
}

export function downloadingText(progress: DownloadProgress, secondsLeft: number | null, stalled: boolean): string {
  const meanwhile = "You can look around meanwhile.";
  if (progress.total <= 0) {
    const state = stalled ? "waiting for the connection" : `${sizeText(progress.received)} so far`;
    return `Downloading the conversation partner — ${state}. ${meanwhile}`;
  }
  const percent = Math.min(100, Math.floor((progress.received / progress.total) * 100));
  const rest = stalled ? ", waiting for the connection" : secondsLeft === null ? "" : `, ${timeLeftText(secondsLeft)}`;
  return `Downloading the conversation partner (${sizeText(progress.total)}) — ${percent} %${rest}. ${meanwhile}`;
}

/** Native texts of a preparation that failed while starting the service, not fetching its model. */
const START_FAILURES = [/^the practice service/, /^the model was not loaded/, /^it stopped working/, /^the system's random source/];
/** Texts that are no failure of the partner itself (another step holds it, or it was stopped). */
const NOT_FAILURES = [/^download already in progress$/, /^the conversation partner was stopped$/, /^the application is closing$/];

const SETTINGS_WAY = "or choose an online practice service in Settings.";

/** What the learner reads when the partner on this computer could not be prepared. */
export interface PartnerFailure {
  text: string;
  /** The native side's own words, one line. */
  cause: string;
}

function oneLine(text: string): string {
  const line = text.split("\n")[0].trim();
  return line.length > 240 ? `${line.slice(0, 239)}…` : line;
}

export function partnerFailure(reason: string): PartnerFailure | null {
  if (NOT_FAILURES.some((pattern) => pattern.test(reason))) return null;
  const cause = oneLine(reason);
  if (/^can't read /.test(reason)) {
    return { text: `Quelvio can't read its conversation partner's file. Check the file and press Retry, ${SETTINGS_WAY}`, cause };
  }
  if (START_FAILURES.some((pattern) => pattern.test(reason))) {
    return { text: `Quelvio couldn't start its conversation partner. Press Retry, ${SETTINGS_WAY}`, cause };
  }
  const download = (what: string, advice: string) => ({
    text: `Quelvio couldn't download its conversation partner: ${what}. ${advice}, ${SETTINGS_WAY}`,
    cause,
  });
  if (/not enough disk space/i.test(reason)) return download("not enough disk space", "Free some space and press Retry");
  if (/could not resolve|couldn't resolve|resolve host|network is unreachable/i.test(reason)) {
    return download("no internet connection", "Connect and press Retry");
  }
  if (/failed to connect|couldn't connect|connection refused|timed out|timeout|too slow|connection reset/i.test(reason)) {
    return download("its server does not answer", "Press Retry later");
  }
  const status = /returned error: (\d{3})/.exec(reason)?.[1];
  if (status) return download(`its server answered ${status}`, "Press Retry later");
  return download("the download failed", "Press Retry");
}

/** The report the window draws: downloading, or failed; null when there is nothing to say. */
export type PartnerReport = { kind: "downloading"; text: string } | { kind: "failed"; text: string; cause: string };

export interface PartnerReportDeps {
  /** The latest download progress (any label), or null when none runs. */
  download: Subscribable<{ progress: DownloadProgress | null }>;
  /** The native reason of the last failed preparation of the partner on this computer, or null. */
  failure: Subscribable<string | null>;
  /** Whether the conversation runs on this computer. */
  local: () => boolean;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

/** Follows the download and the failures; ticks once a second while downloading, for time left and stalls. */
export class PartnerReportCell extends StateCell<PartnerReport | null> {
  readonly #deps: PartnerReportDeps;
  readonly #now: () => number;
  readonly #timeLeft = new TimeLeft();
  #timer: unknown = null;

  constructor(deps: PartnerReportDeps) {
    super(null);
    this.#deps = deps;
    this.#now = deps.now ?? Date.now;
    deps.download.subscribe(() => this.#noteDownload());
    deps.failure.subscribe(() => this.refresh());
    this.#noteDownload();
  }

  #partnerProgress(): DownloadProgress | null {
    const progress = this.#deps.download.getState().progress;
    return progress && progress.label === PARTNER_DOWNLOAD_LABEL ? progress : null;
  }

  #noteDownload(): void {
    const progress = this.#partnerProgress();
    if (progress) this.#timeLeft.note(progress.received, this.#now());
    this.refresh();
  }

  /** Draws the report anew (also when the learner's choice of partner changed). */
  refresh(): void {
    const progress = this.#deps.local() ? this.#partnerProgress() : null;
    const reason = this.#deps.local() ? this.#deps.failure.getState() : null;
    if (progress) {
      const now = this.#now();
      const text = downloadingText(progress, this.#timeLeft.secondsLeft(progress.total, now), this.#timeLeft.stalled(now));
      this.#set({ kind: "downloading", text });
      this.#tick(true);
      return;
    }
    this.#tick(false);
    this.#timeLeft.reset();
    const failure = reason === null ? null : partnerFailure(reason);
    this.#set(failure ? { kind: "failed", ...failure } : null);
  }

  #set(report: PartnerReport | null): void {
    const current = this.getState();
    if (JSON.stringify(current) !== JSON.stringify(report)) this.set(report);
  }

  #tick(on: boolean): void {
    const setTimer = this.#deps.setTimer ?? ((run: () => void, ms: number) => setTimeout(run, ms));
    const clearTimer = this.#deps.clearTimer ?? ((timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    if (on && this.#timer === null) {
      this.#timer = setTimer(() => {
        this.#timer = null;
        this.refresh();
      }, 1000);
    } else if (!on && this.#timer !== null) {
      clearTimer(this.#timer);
      this.#timer = null;
    }
  }
}
