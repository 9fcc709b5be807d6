// Asks the native side for speech and plays the answers one after another. Two lines
// run side by side, both in the order `speak` was called: synthesis, one text at a
// time, and playback, one clip at a time. So while one sentence plays the next is
// being synthesised, and a text not yet sent is never asked for once cancelled.
// A cancellation raises the epoch: whatever was asked for or queued before it is
// dropped when its turn comes, and the sound playing stops at once.

import type { SpeechInvoke } from "./pushToTalk";

// The few parts of Web Audio that playback touches, so tests can stand in for them.
export interface PlaybackBuffer {
  copyToChannel(source: Float32Array, channel: number): void;
}
export interface PlaybackSource {
  buffer: PlaybackBuffer | null;
  onended: (() => void) | null;
  connect(destination: unknown): unknown;
  start(): void;
  stop(): void;
}
export interface PlaybackContext {
  readonly state: string;
  readonly destination: unknown;
  resume(): Promise<void>;
  createBuffer(channels: number, length: number, sampleRate: number): PlaybackBuffer;
  createBufferSource(): PlaybackSource;
}

/** The web view's audio output. */
export function browserPlaybackContext(): PlaybackContext {
  return new AudioContext() as unknown as PlaybackContext;
}

export interface SpeechQueueDeps {
  invoke: SpeechInvoke;
  createContext?: () => PlaybackContext;
}

/** Samples as they arrive from `synthesize`, or null when the answer is not audio. */
function readAudio(answer: unknown): { samples: readonly number[]; rate: number } | null {
  if (answer === null || typeof answer !== "object") return null;
  const { samples, sample_rate: rate } = answer as { samples?: unknown; sample_rate?: unknown };
  if (!Array.isArray(samples) || typeof rate !== "number" || !Number.isFinite(rate) || rate <= 0) return null;
  return { samples, rate };
}

export class SpeechQueue {
  readonly #invoke: SpeechInvoke;
  readonly #createContext: () => PlaybackContext;
  #ctx: PlaybackContext | null = null;
  #current: PlaybackSource | null = null;
  /** The playback line: each step starts once the one before it has finished. */
  #chain: Promise<void> = Promise.resolve();
  /** The synthesis line: the latest text's answer, or null once it has come. */
  #synthesis: Promise<unknown> | null = null;
  #epoch = 0;

  constructor(deps: SpeechQueueDeps) {
    this.#invoke = deps.invoke;
    this.#createContext = deps.createContext ?? browserPlaybackContext;
  }

  /** Raised by every cancellation. */
  get epoch(): number {
    return this.#epoch;
  }

  /** Makes the voice model ready; false when that failed (the reason is not shown). */
  async prepare(): Promise<boolean> {
    try {
      await this.#invoke("prepare_tts", {});
      return true;
    } catch {
      return false;
    }
  }

  /** Creates the output and asks it to run, inside the learner's gesture, without waiting. */
  unlockAudio(): void {
    try {
      this.#context()
        .resume()
        .catch(() => {});
    } catch {
      // Without an audio output nothing will be heard; speech is best effort.
    }
  }

  cancel(): void {
    this.#epoch += 1;
    this.#chain = Promise.resolve();
    this.#synthesis = null;
    const current = this.#current;
    this.#current = null;
    try {
      current?.stop();
    } catch {
      // Already stopped, or never started.
    }
  }

  /**
   * Synthesises the text once every text asked for before it is answered, and plays it
   * once everything before it has played. Resolves once its audio is synthesised (its
   * place in the playback line is kept from the call on), or dropped. Never rejects.
   */
  async speak(text: string, sid: number, interrupt: boolean): Promise<void> {
    if (text.trim() === "") return;
    if (interrupt) this.cancel();
    const epoch = this.#epoch;
    // Asked for at once when nothing is being synthesised.
    const before = this.#synthesis;
    const audio = before ? before.then(() => this.#synthesize(text, sid, epoch)) : this.#synthesize(text, sid, epoch);
    this.#synthesis = audio;
    void audio.then(() => {
      if (this.#synthesis === audio) this.#synthesis = null;
    });
    this.#chain = this.#chain.then(async () => {
      const answer = await audio;
      if (answer) await this.#play(answer.samples, answer.rate, epoch);
    });
    await audio;
  }

  /** The audio of one text, or null when it failed or its epoch has passed. */
  async #synthesize(text: string, sid: number, epoch: number): Promise<ReturnType<typeof readAudio>> {
    // Cancelled while waiting for its turn: never asked for.
    if (epoch !== this.#epoch) return null;
    let audio: ReturnType<typeof readAudio>;
    try {
      audio = readAudio(await this.#invoke("synthesize", { text, sid }));
    } catch {
      return null;
    }
    return audio && epoch === this.#epoch ? audio : null;
  }

  /** Plays the samples once everything queued before them has finished. */
  enqueue(samples: ArrayLike<number>, sampleRate: number, epoch: number): void {
    this.#chain = this.#chain.then(() => this.#play(samples, sampleRate, epoch));
  }

  async #play(samples: ArrayLike<number>, sampleRate: number, epoch: number): Promise<void> {
    if (epoch !== this.#epoch || samples.length === 0) return;
    try {
      const ctx = this.#context();
      if (ctx.state === "suspended") await ctx.resume();
      // A cancellation while the output was waking up voids this step too.
      if (epoch !== this.#epoch) return;
      const buffer = ctx.createBuffer(1, samples.length, sampleRate);
      buffer.copyToChannel(samples instanceof Float32Array ? samples : Float32Array.from(samples), 0);
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      const ended = new Promise<void>((resolve) => {
        source.onended = () => resolve();
      });
      this.#current = source;
      source.start();
      await ended;
    } catch {
      // An output that refuses this audio (its rate, say) skips it; the queue goes on.
    }
  }

  #context(): PlaybackContext {
    this.#ctx ??= this.#createContext();
    return this.#ctx;
  }
}
