// Microphone capture inside the web view: one recording per instance, handed back
// as 16 kHz mono samples, with optional end-of-turn detection.
//
// With turn detection, a turn that a pause ends is the audio up to the start of that
// pause plus UTTERANCE_TAIL_SEC of it. So the utterance is known once that tail has
// been recorded, while the pause goes on: the recorder hands it out then (`paused`),
// and `stop` hands back the very same samples if the turn ends in that pause.

import { resampleTo16k } from "./resample";
import { TurnDetector, rmsLevel, turnParams } from "./turnDetector";

/** Rate assumed when a recording is stopped before its audio context exists. */
export const FALLBACK_RATE = 48_000;

/**
 * The capture processor, loaded from memory so the page needs no extra file. It runs
 * on the audio rendering thread and only copies the first channel out; everything
 * else happens on the page's thread. The copy's buffer is transferred, not cloned.
 */
export const CAPTURE_WORKLET_SOURCE = `class Cap extends AudioWorkletProcessor {
  process(inputs) {
    const input = inputs[0];
    const channel = input && input[0];
    if (channel) {
      const copy = channel.slice();
      this.port.postMessage(copy, [copy.buffer]);
    }
    return true;
  }
}
registerProcessor("cap", Cap);
`;

export const CAPTURE_PROCESSOR_NAME = "cap";

export const MICROPHONE_CONSTRAINTS: MediaStreamConstraints = {
  audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
  video: false,
};

// The few parts of the media and audio APIs the recorder touches, so tests can
// stand in for them.
export interface StreamLike {
  getTracks(): Array<{ stop(): void }>;
}
export interface NodeLike {
  connect(destination: NodeLike): unknown;
  disconnect(): void;
}
export interface CaptureNodeLike extends NodeLike {
  port: { onmessage: ((event: { data: unknown }) => void) | null };
}
export interface ContextLike {
  readonly sampleRate: number;
  readonly state?: string;
  readonly destination: NodeLike;
  readonly audioWorklet: { addModule(url: string): Promise<void> };
  createMediaStreamSource(stream: StreamLike): NodeLike;
  createGain(): NodeLike & { gain: { value: number } };
  resume?(): Promise<void>;
  close(): Promise<void>;
}

export interface AudioEnvironment {
  getUserMedia(constraints: MediaStreamConstraints): Promise<StreamLike>;
  /** An audio context at the device's default rate. */
  createContext(): ContextLike;
  createCaptureNode(context: ContextLike, name: string): CaptureNodeLike;
  /** A URL from which the worklet module can be loaded, and how to release it. */
  moduleUrl(source: string): { url: string; release(): void };
}

/** The web view's own media and audio objects. */
export function browserAudioEnvironment(): AudioEnvironment {
  return {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createContext: () => new AudioContext() as unknown as ContextLike,
    createCaptureNode: (context, name) => new AudioWorkletNode(context as unknown as AudioContext, name) as unknown as CaptureNodeLike,
    moduleUrl: (source) => {
      const url = URL.createObjectURL(new Blob([source], { type: "application/javascript" }));
      return { url, release: () => URL.revokeObjectURL(url) };
    },
  };
}

/** Seconds of a turn-ending pause kept in the utterance, so the recogniser hears the last word end. */
export const UTTERANCE_TAIL_SEC = 0.3;

/** Told about a pause that may end the turn (one after enough speech). */
export interface PauseListener {
  /** The pause has lasted the tail: the utterance the turn has if it ends in this pause. */
  paused(utterance: Float32Array): void;
  /** Speech came back after `paused`: that utterance is not the turn's. */
  resumed(): void;
}

/** What the controllers need of a recording; `VoiceRecorder` is the real one. */
export interface Recorder {
  start(onEndOfTurn?: () => void, hangoverSec?: number, pause?: PauseListener): Promise<void>;
  stop(): Promise<Float32Array>;
}

export class VoiceRecorder implements Recorder {
  private stream: StreamLike | null = null;
  private context: ContextLike | null = null;
  private node: CaptureNodeLike | null = null;
  private frames: Float32Array[] = [];
  private stopped = false;
  /** Where the utterance ends (at the context's rate) if the turn ends in the current pause. */
  private utteranceEnd: number | null = null;

  constructor(private readonly env: AudioEnvironment = browserAudioEnvironment()) {}

  /**
   * Opens the microphone and starts capturing. Resolves once capture runs; rejects
   * when the microphone or the audio graph cannot be set up (whatever was opened is
   * released first). With `onEndOfTurn`, the turn detector runs and calls it at most once,
   * and `pause` hears of each pause that may end the turn.
   */
  async start(onEndOfTurn?: () => void, hangoverSec?: number, pause?: PauseListener): Promise<void> {
    try {
      const stream = await this.env.getUserMedia(MICROPHONE_CONSTRAINTS);
      this.stream = stream;
      // A stop that came while the microphone opened has already run: release what
      // arrived late instead of leaving the microphone on with nobody to stop it.
      if (this.stopped) return this.release();
      const context = this.env.createContext();
      this.context = context;
      const module = this.env.moduleUrl(CAPTURE_WORKLET_SOURCE);
      try {
        await context.audioWorklet.addModule(module.url);
      } finally {
        module.release();
      }
      if (this.stopped) return this.release();

      this.frames = [];
      const detector = new TurnDetector(turnParams(hangoverSec));
      const rate = context.sampleRate;
      const tail = Math.round(UTTERANCE_TAIL_SEC * rate);
      let recorded = 0;
      let fired = false;
      let reported = false;

      const node = this.env.createCaptureNode(context, CAPTURE_PROCESSOR_NAME);
      this.node = node;
      node.port.onmessage = (event) => {
        if (this.stopped || !(event.data instanceof Float32Array)) return;
        const frame = event.data;
        this.frames.push(frame);
        const frameStart = recorded;
        recorded += frame.length;
        if (!onEndOfTurn || fired) return;
        const silentBefore = detector.silenceSec > 0;
        const ended = detector.update(rmsLevel(frame), frame.length / rate);
        const silentNow = detector.silenceSec > 0;
        if (!silentBefore && silentNow && detector.speechSec >= detector.params.minSpeechSec) {
          // Only a pause after enough speech can end the turn.
          this.utteranceEnd = frameStart + tail;
        } else if (silentBefore && !silentNow) {
          this.utteranceEnd = null;
          if (reported) {
            reported = false;
            pause?.resumed();
          }
        }
        if (ended) {
          fired = true;
          onEndOfTurn();
        } else if (pause && !reported && this.utteranceEnd !== null && recorded >= this.utteranceEnd) {
          reported = true;
          pause.paused(this.utterance(rate));
        }
      };

      const source = context.createMediaStreamSource(stream);
      // The silent gain keeps the graph pulling audio without making the microphone audible.
      const mute = context.createGain();
      mute.gain.value = 0;
      source.connect(node);
      node.connect(mute);
      mute.connect(context.destination);
      // A context normally starts running while the microphone is live; nudge it if
      // not, without waiting (resume can stay pending without a user gesture).
      if (context.state === "suspended") context.resume?.().catch(() => {});
    } catch (error) {
      await this.release().catch(() => {});
      // Tearing the graph down under a start in progress makes its steps fail; a
      // recording that was stopped while starting has not failed.
      if (this.stopped) return;
      throw error;
    }
  }

  /**
   * Ends the capture and resolves with the utterance as 16 kHz samples: everything
   * heard, or, when the turn ended in a pause, the audio up to that pause and its tail.
   */
  async stop(): Promise<Float32Array> {
    const rate = this.context ? this.context.sampleRate : FALLBACK_RATE;
    this.stopped = true;
    await this.release();
    const utterance = this.utterance(rate);
    this.frames = [];
    return utterance;
  }

  /** The frames up to the utterance's end (all when it has none), resampled to 16 kHz. */
  private utterance(rate: number): Float32Array {
    let length = 0;
    for (const frame of this.frames) length += frame.length;
    if (this.utteranceEnd !== null) length = Math.min(length, this.utteranceEnd);
    const all = new Float32Array(length);
    let offset = 0;
    for (const frame of this.frames) {
      if (offset >= length) break;
      const part = frame.length <= length - offset ? frame : frame.subarray(0, length - offset);
      all.set(part, offset);
      offset += part.length;
    }
    return resampleTo16k(all, rate);
  }

  private async release(): Promise<void> {
    const { node, stream, context } = this;
    this.node = null;
    this.stream = null;
    this.context = null;
    if (node) {
      node.port.onmessage = null;
      node.disconnect();
    }
    if (stream) for (const track of stream.getTracks()) track.stop();
    if (context) await context.close();
  }
}
