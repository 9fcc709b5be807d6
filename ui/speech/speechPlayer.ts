// The window's one speech output: what is read aloud, in which voice, and whether
// the voice model is ready. The queue underneath does the asking and the playing.

import type { SpeechOutput } from "../core/engine";
import { StateCell, type Subscribable } from "../core/observable";
import type { Evaluation } from "../core/practiceClient";
import type { KeyValueStore } from "../core/stores";
import { patched } from "./failure";
import type { SpeechInvoke } from "./pushToTalk";
import { SpeechQueue, type PlaybackContext } from "./speechQueue";
import { PREVIEW_SENTENCE, correctionSentence } from "./speechTexts";
import { VOICES, VOICE_GROUPS, readStoredVoice, storeVoice, type Voice, type VoiceGroup } from "./voices";

export type VoicePhase = "idle" | "preparing" | "ready" | "error";

export interface SpeechPlayerState {
  phase: VoicePhase;
  speakReplies: boolean;
  voiceCorrections: boolean;
  /** The `sid` of the chosen voice. */
  voice: number;
}

/** What the top bar, the settings dialog and the conversation engine use. */
export interface SpeechPlayer extends Subscribable<SpeechPlayerState>, SpeechOutput {
  /** Always true: the voice controls are shown. */
  readonly supported: boolean;
  readonly voices: readonly Voice[];
  readonly voiceGroups: readonly VoiceGroup[];
  readonly phase: VoicePhase;
  readonly speakReplies: boolean;
  readonly voiceCorrections: boolean;
  readonly voice: number;
  setSpeakReplies(on: boolean): void;
  setVoiceCorrections(on: boolean): void;
  setVoice(sid: number): void;
  speakReply(text: string): Promise<void>;
  speakCorrection(evaluation: Evaluation): Promise<void>;
  /** Cuts off whatever plays and speaks the preview sentence; resolves once it is queued. */
  preview(): Promise<void>;
  /** Cancels everything; the next speech prepares the voice model again. */
  resetVoice(): void;
  /** Cancels everything. */
  stop(): void;
}

export interface SpeechPlayerDeps {
  kv: KeyValueStore;
  invoke: SpeechInvoke;
  createContext?: () => PlaybackContext;
}

class QueuedSpeechPlayer extends StateCell<SpeechPlayerState> implements SpeechPlayer {
  readonly supported = true;
  readonly voices = VOICES;
  readonly voiceGroups = VOICE_GROUPS;
  readonly #queue: SpeechQueue;
  readonly #kv: KeyValueStore;
  // Raised by resetVoice, so a preparation begun before it cannot mark the voice ready.
  #preparation = 0;

  constructor(deps: SpeechPlayerDeps) {
    const voice = readStoredVoice(deps.kv);
    super({ phase: "idle", speakReplies: true, voiceCorrections: true, voice });
    this.#kv = deps.kv;
    this.#queue = new SpeechQueue({ invoke: deps.invoke, createContext: deps.createContext });
    storeVoice(deps.kv, voice);
  }

  get phase(): VoicePhase {
    return this.getState().phase;
  }
  get speakReplies(): boolean {
    return this.getState().speakReplies;
  }
  get voiceCorrections(): boolean {
    return this.getState().voiceCorrections;
  }
  get voice(): number {
    return this.getState().voice;
  }

  setSpeakReplies = (on: boolean): void => this.#patch({ speakReplies: on });
  setVoiceCorrections = (on: boolean): void => this.#patch({ voiceCorrections: on });

  setVoice = (sid: number): void => {
    if (sid === this.voice) return;
    this.#patch({ voice: sid });
    storeVoice(this.#kv, sid);
  };

  speakReply = async (text: string): Promise<void> => {
    if (!this.speakReplies) return;
    await this.#speakWhenReady(text, false);
  };

  speakCorrection = async (evaluation: Evaluation): Promise<void> => {
    const sentence = correctionSentence(evaluation);
    if (!this.voiceCorrections || sentence === null) return;
    await this.#speakWhenReady(sentence, false);
  };

  preview = async (): Promise<void> => {
    this.#queue.unlockAudio();
    await this.#speakWhenReady(PREVIEW_SENTENCE, true);
  };

  resetVoice = (): void => {
    this.#queue.cancel();
    this.#preparation += 1;
    this.#patch({ phase: "idle" });
  };

  stop = (): void => this.#queue.cancel();

  async #speakWhenReady(text: string, interrupt: boolean): Promise<void> {
    // A stop while the voice model was being prepared voids this text as well.
    const epoch = this.#queue.epoch;
    if (!(await this.#ensureVoiceReady())) return;
    if (epoch !== this.#queue.epoch) return;
    await this.#queue.speak(text, this.voice, interrupt);
  }

  async #ensureVoiceReady(): Promise<boolean> {
    const phase = this.phase;
    if (phase === "ready") return true;
    if (phase === "preparing") return false;
    const preparation = this.#preparation;
    this.#patch({ phase: "preparing" });
    const ready = await this.#queue.prepare();
    if (preparation !== this.#preparation) return false;
    this.#patch({ phase: ready ? "ready" : "error" });
    return ready;
  }

  #patch(change: Partial<SpeechPlayerState>): void {
    this.set(patched(this.getState(), change));
  }
}

/** The speech output of the window; one for the page's whole life. */
export function createSpeechPlayer(deps: SpeechPlayerDeps): SpeechPlayer {
  return new QueuedSpeechPlayer(deps);
}
