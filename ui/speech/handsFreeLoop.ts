// Hands-free speaking: listen, end the turn on a pause, recognise, send, listen again.
//
// The learner's pause does the waiting: as soon as a pause that may end the turn has
// lasted the utterance's tail, the utterance the turn would have is known (see
// voiceRecorder.ts), and its recognition starts. If the pause ends the turn, the turn's
// utterance is those very samples and that text is used (awaited if still running);
// if the learner speaks again, that recognition is cancelled and dropped.

import { MICROPHONE_UNAVAILABLE, TRANSCRIPTION_FAILED, type SpeechInputDeps, type SpeechInvoke } from "./pushToTalk";
import { StateCell } from "../core/observable";
import { DOWNLOAD_FAILED, failureText, patched } from "./failure";
import { VoiceRecorder, type Recorder } from "./voiceRecorder";
import { samplesForBridge } from "./bridgeSamples";
import { newId } from "../core/ids";

export type HandsFreePhase = "idle" | "preparing" | "listening" | "thinking";

export interface HandsFreeState {
  active: boolean;
  phase: HandsFreePhase;
  error: string | null;
}

/** Sends one learner turn; resolves once the partner's reply has finished streaming. */
export type SendTurn = (text: string) => Promise<unknown> | unknown;

/** A recognition started during a pause, for the utterance the turn has if that pause ends it. */
interface EarlyRecognition {
  recorder: Recorder;
  id: string;
  samples: Float32Array;
  text: Promise<string>;
}

function sameSamples(a: Float32Array, b: Float32Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!Object.is(a[i], b[i])) return false;
  return true;
}

export class HandsFreeLoop extends StateCell<HandsFreeState> {
  readonly #patch = (change: Partial<HandsFreeState>): void => this.set(patched(this.getState(), change));
  // Read after every await: switching off must reach steps already under way.
  private activeFlag = false;
  private recorder: Recorder | null = null;
  private early: EarlyRecognition | null = null;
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
      await recorder.start(() => void this.endOfTurn(recorder), this.vadPause, {
        paused: (utterance) => this.recogniseEarly(recorder, utterance),
        resumed: () => {
          if (this.early?.recorder === recorder) this.dropEarly();
        },
      });
    } catch (reason) {
      this.#patch({ error: failureText(reason, MICROPHONE_UNAVAILABLE) });
      await this.stop();
    }
  }

  private recogniseEarly(recorder: Recorder, samples: Float32Array): void {
    if (this.recorder !== recorder || !this.activeFlag) return;
    this.dropEarly();
    const id = newId();
    const text = this.invoke("transcribe", { samples: samplesForBridge(samples), id });
    // Handled where it is used; a dropped one's failure ("transcription cancelled") is of no interest.
    text.catch(() => {});
    this.early = { recorder, id, samples, text };
  }

  /** Cancels the recognition started during a pause, if there is one. */
  private dropEarly(): void {
    const early = this.early;
    this.early = null;
    if (early) this.invoke("cancel_transcribe", { id: early.id }).catch(() => {});
  }

  /** The text of the turn's utterance: the one recognised during the pause when it is the same audio. */
  private async recognise(samples: Float32Array, early: EarlyRecognition | null): Promise<string> {
    if (early && sameSamples(early.samples, samples)) {
      try {
        return await early.text;
      } catch {
        // Recognise the turn's utterance once more rather than lose the turn.
      }
    } else if (early) {
      this.invoke("cancel_transcribe", { id: early.id }).catch(() => {});
    }
    return this.invoke("transcribe", { samples: samplesForBridge(samples) });
  }

  private async endOfTurn(recorder: Recorder): Promise<void> {
    if (this.recorder !== recorder) return;
    this.recorder = null;
    const early = this.early;
    this.early = null;
    this.#patch({ phase: "thinking" });
    try {
      const samples = await recorder.stop();
      const text = (await this.recognise(samples, early)).trim();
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
    this.dropEarly();
    if (recorder) await recorder.stop().catch(() => {});
  }
}
