// Hands-free speaking: listen, end the turn on a pause, recognise, send, listen again.

import { MICROPHONE_UNAVAILABLE, TRANSCRIPTION_FAILED, type SpeechInputDeps, type SpeechInvoke } from "./pushToTalk";
import { StateCell } from "../core/observable";
import { DOWNLOAD_FAILED, failureText, patched } from "./failure";
import { VoiceRecorder, type Recorder } from "./voiceRecorder";
import { samplesForBridge } from "./bridgeSamples";

export type HandsFreePhase = "idle" | "preparing" | "listening" | "thinking";

export interface HandsFreeState {
  active: boolean;
  phase: HandsFreePhase;
  error: string | null;
}

/** Sends one learner turn; resolves once the partner's reply has finished streaming. */
export type SendTurn = (text: string) => Promise<unknown> | unknown;

export class HandsFreeLoop extends StateCell<HandsFreeState> {
  readonly #patch = (change: Partial<HandsFreeState>): void => this.set(patched(this.getState(), change));
  // Read after every await: switching off must reach steps already under way.
  private activeFlag = false;
  private recorder: Recorder | null = null;
  private prepared = false;
  private send: SendTurn;
  private vadPause: number | undefined;
  private readonly invoke: SpeechInvoke;
  private readonly createRecorder: () => Recorder;

  constructor(send: SendTurn, vadPause: number | undefined, deps: SpeechInputDeps) {
    super({ active: false, phase: "idle", error: null });
    this.send = send;
    this.vadPause = vadPause;
    this.invoke = deps.invoke;
    this.createRecorder = deps.createRecorder ?? (() => new VoiceRecorder());
  }

  get active(): boolean {
    return this.getState().active;
  }

  get phase(): HandsFreePhase {
    return this.getState().phase;
  }

  get error(): string | null {
    return this.getState().error;
  }

  /** Takes the latest send function and pause setting; the next recording uses them. */
  refresh(send: SendTurn, vadPause: number | undefined): void {
    this.send = send;
    this.vadPause = vadPause;
  }

  /** Resolves when the step it started has settled (for starting: once listening runs). */
  toggle = async (): Promise<void> => {
    if (this.getState().active) return this.stop();
    return this.start();
  };

  private async start(): Promise<void> {
    this.#patch({ error: null });
    if (!this.prepared) {
      this.#patch({ phase: "preparing" });
      try {
        await this.invoke("prepare_stt", {});
        this.prepared = true;
      } catch {
        // The model could not be fetched: that is no fault of the microphone.
        this.#patch({ phase: "idle", error: DOWNLOAD_FAILED });
        return;
      }
    }
    this.activeFlag = true;
    this.#patch({ active: true });
    await this.listen();
  }

  private async listen(): Promise<void> {
    // A second start that overtook this one (or a restart during "thinking") may
    // already be listening; one microphone is enough.
    if (!this.activeFlag || this.recorder) return;
    const recorder = this.createRecorder();
    this.recorder = recorder;
    this.#patch({ phase: "listening" });
    try {
      await recorder.start(() => void this.endOfTurn(recorder), this.vadPause);
    } catch (reason) {
      this.#patch({ error: failureText(reason, MICROPHONE_UNAVAILABLE) });
      await this.stop();
    }
  }

  private async endOfTurn(recorder: Recorder): Promise<void> {
    if (this.recorder !== recorder) return;
    this.recorder = null;
    this.#patch({ phase: "thinking" });
    try {
      const samples = await recorder.stop();
      const text = (await this.invoke("transcribe", { samples: samplesForBridge(samples) })).trim();
      if (text && this.activeFlag) await this.send(text);
    } catch (reason) {
      this.#patch({ error: failureText(reason, TRANSCRIPTION_FAILED) });
    }
    if (this.activeFlag) await this.listen();
    else this.#patch({ phase: "idle" });
  }

  private async stop(): Promise<void> {
    this.activeFlag = false;
    this.#patch({ active: false, phase: "idle" });
    const recorder = this.recorder;
    this.recorder = null;
    if (recorder) await recorder.stop().catch(() => {});
  }
}
