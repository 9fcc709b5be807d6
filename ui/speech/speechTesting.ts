// Helpers for the voice controllers' tests: a scripted native side and a way to speak.

import type { Commands } from "../core/bridge";
import type { FakeAudio } from "./fakeAudio";
import type { SpeechInvoke } from "./pushToTalk";

type Answer<T> = T | { reject: unknown } | Promise<T>;

export interface ScriptedNative {
  invoke: SpeechInvoke;
  calls: Array<{ name: string; args: unknown }>;
  /** Answers of `prepare_stt`, used in order; the last one repeats. */
  prepare: Array<Answer<null>>;
  /** Answers of `transcribe`, used in order; the last one repeats. */
  transcribe: Array<Answer<string>>;
  transcribed(): number[][];
  /** The ids of `cancel_transcribe`, in order; a transcription still running with that id rejects as the native side does. */
  cancelled: string[];
}

export function scriptedNative(): ScriptedNative {
  const next = <T>(answers: Array<Answer<T>>): Promise<T> => {
    const answer = answers.length > 1 ? answers.shift()! : answers[0];
    if (answer && typeof answer === "object" && "reject" in answer) return Promise.reject(answer.reject);
    return Promise.resolve(answer as T | Promise<T>);
  };
  const cancellers = new Map<string, (reason: string) => void>();
  const native: ScriptedNative = {
    calls: [],
    prepare: [null],
    transcribe: ["hello"],
    cancelled: [],
    invoke: (async (name: keyof Commands, args: unknown) => {
      native.calls.push({ name, args });
      if (name === "prepare_stt") return next(native.prepare);
      if (name === "transcribe") {
        const id = (args as { id?: string }).id;
        const answer = next(native.transcribe);
        if (id === undefined) return answer;
        const cancelled = new Promise<never>((_resolve, reject) => cancellers.set(id, reject));
        return Promise.race([answer, cancelled]).finally(() => cancellers.delete(id));
      }
      if (name === "cancel_transcribe") {
        const { id } = args as { id: string };
        native.cancelled.push(id);
        cancellers.get(id)?.("transcription cancelled");
        return null;
      }
      throw `unexpected command ${name}`;
    }) as SpeechInvoke,
    transcribed: () => native.calls.filter((c) => c.name === "transcribe").map((c) => (c.args as { samples: number[] }).samples),
  };
  return native;
}

/** Lets every pending promise step run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** Posts `seconds` of 0.1 s frames at `level` into the latest recording (16 kHz context). */
export function feed(env: FakeAudio, seconds: number, level: number): void {
  const node = env.lastNode();
  for (let i = 0; i < Math.round(seconds * 10); i++) node.post(new Float32Array(env.rate / 10).fill(level));
}

export { deferred } from "../core/testing/deferred";

/** Collects every phase a controller passes through. */
export function phaseLog(store: { subscribe(l: () => void): () => void; getState(): { phase: string } }): string[] {
  const log: string[] = [];
  store.subscribe(() => {
    const phase = store.getState().phase;
    if (log[log.length - 1] !== phase) log.push(phase);
  });
  return log;
}
