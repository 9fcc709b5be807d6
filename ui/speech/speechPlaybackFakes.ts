// Stand-ins for the audio output and the voice commands, for the speech player's tests.

import type { Commands, SynthesizedAudio } from "../core/bridge";
import { deferred, type Deferred } from "../core/testing/deferred";
import type { SpeechInvoke } from "./pushToTalk";
import type { PlaybackBuffer, PlaybackContext, PlaybackSource } from "./speechQueue";

export class FakeBuffer implements PlaybackBuffer {
  data = new Float32Array(0);
  constructor(
    readonly length: number,
    readonly sampleRate: number,
  ) {}
  copyToChannel(source: Float32Array, channel: number) {
    if (channel !== 0) throw new Error(`no channel ${channel}`);
    this.data = source.slice(0, this.length);
  }
}

export class FakeSource implements PlaybackSource {
  buffer: FakeBuffer | null = null;
  onended: (() => void) | null = null;
  connectedTo: unknown = null;
  started = false;
  stopped = false;
  /** When set, stop() throws and the source never reports its end. */
  stopFails = false;
  constructor(private readonly output: FakeOutput) {}
  connect(destination: unknown) {
    this.connectedTo = destination;
    return destination;
  }
  start() {
    if (this.started) throw new Error("started twice");
    this.started = true;
    this.output.log.push(`start ${this.label()}`);
  }
  stop() {
    if (!this.started) throw new Error("stopped before it started");
    if (this.stopFails) throw new Error("InvalidStateError");
    if (this.stopped) return;
    this.stopped = true;
    this.end();
  }
  /** Plays through to its end (or reports the end of a stop), as the ended event does: later. */
  end() {
    this.output.log.push(`end ${this.label()}`);
    queueMicrotask(() => this.onended?.());
  }
  /** The first sample stands for the clip in the log. */
  label() {
    return String(this.buffer?.data[0] ?? "?");
  }
}

export class FakeOutput implements PlaybackContext {
  state = "running";
  readonly destination = { kind: "destination" };
  readonly sources: FakeSource[] = [];
  /** "start <first sample>" and "end <first sample>", in order. */
  readonly log: string[] = [];
  resumes = 0;
  /** When set, resume() waits for it. */
  resumeGate: Promise<void> | null = null;
  /** Sample rates createBuffer refuses, as an output does outside its range. */
  refusedRates = new Set<number>();

  async resume() {
    this.resumes++;
    if (this.resumeGate) await this.resumeGate;
    this.state = "running";
  }
  createBuffer(channels: number, length: number, sampleRate: number) {
    if (channels !== 1) throw new Error("mono expected");
    if (length === 0) throw new Error("NotSupportedError: zero length");
    if (this.refusedRates.has(sampleRate)) throw new Error("NotSupportedError: sample rate");
    return new FakeBuffer(length, sampleRate);
  }
  createBufferSource() {
    const source = new FakeSource(this);
    this.sources.push(source);
    return source;
  }
}

/** A clip whose first sample names it in the output's log. */
export function clip(name: number, length = 4, sampleRate = 24_000): SynthesizedAudio {
  return { samples: [name, ...new Array<number>(length - 1).fill(0.25)], sample_rate: sampleRate };
}

export interface VoiceNative {
  invoke: SpeechInvoke;
  calls: Array<{ name: string; args: unknown }>;
  /** Every `synthesize` call waits for its answer; answer them in any order. */
  synth: Array<{ text: string; sid: number; answer: Deferred<SynthesizedAudio> }>;
  /** When set, every `synthesize` call is answered with it at once. */
  answerAtOnce: SynthesizedAudio | null;
  /** Answers of `prepare_tts` in order (a Deferred to hold one back); the last one repeats. */
  prepare: Array<null | { reject: string } | Deferred<null>>;
  prepared(): number;
}

export function voiceNative(): VoiceNative {
  const native: VoiceNative = {
    calls: [],
    synth: [],
    answerAtOnce: null,
    prepare: [null],
    invoke: (async (name: keyof Commands, args: unknown) => {
      native.calls.push({ name, args });
      if (name === "prepare_tts") {
        const answer = native.prepare.length > 1 ? native.prepare.shift()! : native.prepare[0];
        if (answer && "promise" in answer) return answer.promise;
        if (answer && "reject" in answer) throw answer.reject;
        return null;
      }
      if (name === "synthesize") {
        const { text, sid } = args as { text: string; sid: number };
        const answer = deferred<SynthesizedAudio>();
        native.synth.push({ text, sid, answer });
        if (native.answerAtOnce) answer.resolve(native.answerAtOnce);
        return answer.promise;
      }
      throw `command not found: ${name}`;
    }) as SpeechInvoke,
    prepared: () => native.calls.filter((c) => c.name === "prepare_tts").length,
  };
  return native;
}
