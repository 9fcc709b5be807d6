// Press to start recording, press again to stop; the recognised text goes to the composer.

import type { Bridge } from "../core/bridge";
import { StateCell } from "../core/observable";
import { DOWNLOAD_FAILED, failureText, patched } from "./failure";
import { VoiceRecorder, type Recorder } from "./voiceRecorder";
import { samplesForBridge } from "./bridgeSamples";

export type SpeechInvoke = Bridge["invoke"];

/** What both voice controllers need from outside. */
export interface SpeechInputDeps {
  invoke: SpeechInvoke;
  createRecorder?: () => Recorder;
}

export type PushToTalkPhase = "idle" | "preparing" | "recording" | "transcribing";

export interface PushToTalkState {
  phase: PushToTalkPhase;
  error: string | null;
}

export const MICROPHONE_UNAVAILABLE = "microphone unavailable";
export const TRANSCRIPTION_FAILED = "transcription failed";

export class PushToTalk extends StateCell<PushToTalkState> {
  readonly #patch = (change: Partial<PushToTalkState>): void => this.set(patched(this.getState(), change));
  private recorder: Recorder | null = null;
  private prepared = false;
  // The phase stays "idle" while an already prepared microphone opens; a second
  // press in that moment must not open a second one.
  private opening = false;
  private readonly invoke: SpeechInvoke;
  private readonly createRecorder: () => Recorder;

  constructor(
    private readonly onText: (text: string) => void,
    deps: SpeechInputDeps,
  ) {
    super({ phase: "idle", error: null });
    this.invoke = deps.invoke;
    this.createRecorder = deps.createRecorder ?? (() => new VoiceRecorder());
  }

  get phase(): PushToTalkPhase {
    return this.getState().phase;
  }

  get error(): string | null {
    return this.getState().error;
  }

  /** Resolves when the step it started has settled. */
  toggle = async (): Promise<void> => {
    const phase = this.getState().phase;
    if (phase === "recording") return this.finish();
    if (phase === "idle" && !this.opening) return this.begin();
  };

  private async begin(): Promise<void> {
    this.opening = true;
    this.#patch({ error: null });
    try {
      if (!this.prepared) {
        this.#patch({ phase: "preparing" });
        try {
          await this.invoke("prepare_stt", {});
        } catch {
          // The model could not be fetched: that is no fault of the microphone.
          this.#patch({ phase: "idle", error: DOWNLOAD_FAILED });
          return;
        }
        this.prepared = true;
      }
      const recorder = this.createRecorder();
      await recorder.start();
      this.recorder = recorder;
      this.#patch({ phase: "recording" });
    } catch (reason) {
      this.#patch({ phase: "idle", error: failureText(reason, MICROPHONE_UNAVAILABLE) });
    } finally {
      this.opening = false;
    }
  }

  private async finish(): Promise<void> {
    const recorder = this.recorder;
    if (!recorder) return;
    this.#patch({ phase: "transcribing" });
    try {
      const samples = await recorder.stop();
      const text = (await this.invoke("transcribe", { samples: samplesForBridge(samples) })).trim();
      if (text) this.onText(text);
    } catch (reason) {
      this.#patch({ error: failureText(reason, TRANSCRIPTION_FAILED) });
    } finally {
      this.recorder = null;
      this.#patch({ phase: "idle" });
    }
  }
}
