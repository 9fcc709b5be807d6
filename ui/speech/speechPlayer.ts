// The window's one speech output: what is read aloud, in which voice, and whether
// the voice model is ready. The queue underneath does the asking and the playing.
// Replies and correction sentences go to the queue one sentence at a time, so the
// first sentence plays while the next is synthesised.

import type { SpeechOutput } from "../core/engine";
import { StateCell, type Subscribable } from "../core/observable";
import type { Evaluation } from "../core/practiceClient";
import type { KeyValueStore } from "../core/stores";
import { patched } from "./failure";
import type { SpeechInvoke } from "./pushToTalk";
import { completeSentences, splitSentences } from "./sentences";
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
  /** Speaks the sentences of the reply not yet spoken; resolves once they are synthesised. */
  speakReply(text: string): Promise<void>;
  /** Speaks the sentences of the streaming reply that are complete and not yet spoken. */
  speakReplySoFar(textSoFar: string): void;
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

/** One text spoken sentence by sentence: a reply (as it arrives, or once whole) or a correction. */
interface Utterance {
  /** Sentences of the text handed to the queue (or skipped) so far. */
  queued: number;
  /** The queue's epoch when it began; any cancellation since voids the rest. */
  epoch: number;
  /** Whether the voice model is ready for it; one answer for all its sentences. */
  ready: Promise<boolean>;
}

/** A sentence with nothing to pronounce ("---", "…") is not sent. */
const speakable = (sentence: string) => /[\p{L}\p{N}]/u.test(sentence);

class QueuedSpeechPlayer extends StateCell<SpeechPlayerState> implements SpeechPlayer {
  readonly supported = true;
  readonly voices = VOICES;
  readonly voiceGroups = VOICE_GROUPS;
  readonly #queue: SpeechQueue;
  readonly #kv: KeyValueStore;
  // Raised by resetVoice, so a preparation begun before it cannot mark the voice ready.
  #preparation = 0;
  // The reply being spoken while it arrives; the next stop or whole reply ends it.
  #reply: Utterance | null = null;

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
    const reply = this.#reply;
    this.#reply = null;
    if (!this.speakReplies) return;
    await this.#speakSentences(reply, splitSentences(text));
  };

  speakReplySoFar = (textSoFar: string): void => {
    if (!this.speakReplies) return;
    const sentences = completeSentences(textSoFar);
    // The reply's first sentence to speak asks for the voice; nothing before it does.
    if (!this.#reply && !sentences.some(speakable)) return;
    this.#reply ??= this.#utterance();
    void this.#speakSentences(this.#reply, sentences);
  };

  speakCorrection = async (evaluation: Evaluation): Promise<void> => {
    const sentence = correctionSentence(evaluation);
    if (!this.voiceCorrections || sentence === null) return;
    await this.#speakSentences(null, splitSentences(sentence));
  };

  preview = async (): Promise<void> => {
    this.#queue.unlockAudio();
    await this.#speakWhenReady(PREVIEW_SENTENCE, true);
  };

  resetVoice = (): void => {
    this.stop();
    this.#preparation += 1;
    this.#patch({ phase: "idle" });
  };

  stop = (): void => {
    this.#reply = null;
    this.#queue.cancel();
  };

  #utterance(): Utterance {
    // A stop while the voice model was being prepared voids the text as well.
    return { queued: 0, epoch: this.#queue.epoch, ready: this.#ensureVoiceReady() };
  }

  /** Hands the sentences after those already queued to the queue, in order; resolves once synthesised. */
  async #speakSentences(given: Utterance | null, sentences: readonly string[]): Promise<void> {
    const fresh = sentences.slice(given?.queued ?? 0).filter(speakable);
    if (given) given.queued = Math.max(given.queued, sentences.length);
    if (fresh.length === 0) return;
    const utterance = given ?? this.#utterance();
    // Every call of one utterance waits for the same answer, and they resume in call order.
    if (!(await utterance.ready) || utterance.epoch !== this.#queue.epoch) return;
    const voice = this.voice;
    await Promise.all(fresh.map((sentence) => this.#queue.speak(sentence, voice, false)));
  }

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
