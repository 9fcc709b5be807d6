// The page side of model downloads: the latest progress until a download command
// reports that it has finished, and the download bar's text.

import type { Bridge, DownloadProgress, Unlisten } from "../core/bridge";
import { StateCell } from "../core/observable";
import { patched } from "./failure";

/** Bytes as whole decimal megabytes, halves up (integer arithmetic, no rounding drift). */
export function megabytes(bytes: number): number {
  return Math.floor((bytes + 500_000) / 1_000_000);
}

/** The filled share of the bar in whole percent (halves up, at most 100), or null when the size is unknown. */
export function downloadPercent(progress: DownloadProgress): number | null {
  const { received, total } = progress;
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((received * 200 + total) / (2 * total)));
}

export function downloadText(progress: DownloadProgress): string {
  const percent = downloadPercent(progress);
  const head = `Downloading ${progress.label}… `;
  if (percent === null) return `${head}${megabytes(progress.received)} MB`;
  return `${head}${percent}% (${megabytes(progress.received)}/${megabytes(progress.total)} MB)`;
}

export interface DownloadState {
  /** The last progress since the last finished download, or null when none runs. */
  progress: DownloadProgress | null;
}

export class DownloadProgressStore extends StateCell<DownloadState> {
  readonly #patch = (change: Partial<DownloadState>): void => this.set(patched(this.getState(), change));
  private unlisteners: Unlisten[] = [];

  constructor(private readonly listen: Bridge["listen"]) {
    super({ progress: null });
  }

  get progress(): DownloadProgress | null {
    return this.getState().progress;
  }

  /** Subscribes to the download events; resolves once the subscriptions are in place. */
  async start(): Promise<void> {
    const subscriptions = await Promise.all([
      this.listen("model-progress", (progress) => this.#patch({ progress })),
      this.listen("model-download-finished", () => this.#patch({ progress: null })),
      // A failed transfer's bar would otherwise stay at its last value; the request that
      // asked for it says what went wrong.
      this.listen("model-download-failed", () => this.#patch({ progress: null })),
    ]);
    this.unlisteners.push(...subscriptions);
  }

  stop(): void {
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
  }
}
