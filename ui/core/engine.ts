// Runs one practice conversation at a time: each learner turn gets a streamed
// partner reply and, beside it, an evaluation.
//
// State objects are immutable: a change replaces the message it touches and the
// arrays/maps that hold it, so unchanged messages keep their identity.

import { PracticeServiceError, type Evaluation, type Role } from "./practiceClient";
import type { EvalState, Message, OpenedConversation } from "./records";
import type { Settings } from "./settings";
import { StateCell, type Subscribable } from "./observable";

export type { EvalState, Message } from "./records";

export interface EngineState {
  messages: readonly Message[];
  evals: Readonly<Record<string, EvalState>>;
  busy: boolean;
  partnerPrompt: string | null;
  /** The id under which the shown conversation is stored. */
  conversationId: string;
}

/** Reads replies and corrections aloud; every operation is best effort. */
export interface SpeechOutput {
  stop(): void;
  /** The whole reply, once it has arrived: speaks what `speakReplySoFar` has not spoken of it. */
  speakReply(text: string): void;
  /** The reply so far, while it streams ("Speak as the reply arrives"): speaks its complete sentences. */
  speakReplySoFar?(textSoFar: string): void;
  speakCorrection(evaluation: Evaluation): void;
}

export const silentSpeech: SpeechOutput = {
  stop() {},
  speakReply() {},
  speakReplySoFar() {},
  speakCorrection() {},
};

/** Where the engine stores conversations (the conversation history provides it). */
export interface EngineHistory {
  readonly currentId: string;
  persist(messages: readonly Message[], evaluations: Readonly<Record<string, Evaluation>>, partnerPrompt: string | null, id: string): void;
  startNew(): void;
  open(id: string): OpenedConversation | null;
}

/** The two requests of a turn (the practice client provides them). */
export interface EngineService {
  streamChat(
    settings: Settings,
    messages: ReadonlyArray<{ role: Role; content: string }>,
    onPiece: (piece: string) => void,
    signal: AbortSignal,
    partnerPrompt?: string | null,
  ): Promise<void>;
  evaluateTurn(
    settings: Settings,
    text: string,
    context: ReadonlyArray<{ role: Role; content: string }>,
    signal: AbortSignal,
  ): Promise<Evaluation>;
}

export interface EngineDeps {
  /** The current settings record, read at each use. */
  settings: () => Settings;
  service: EngineService;
  hasAccessToken: (settings: Settings) => Promise<boolean>;
  tts: SpeechOutput;
  history: EngineHistory;
  onClearInput: () => void;
  onFailure: () => void;
  onNeedToken: () => void;
  newId: () => string;
}

export const BASE_PARTNER_PROMPT =
  "You are a warm, encouraging English conversation partner. Keep the chat natural and friendly. Ask one engaging follow-up question per turn. Keep replies short (1–3 sentences) so the learner does most of the talking. Do not correct the learner's mistakes — corrections are handled separately.";

const DIFFICULTY_SENTENCES: Record<string, string> = {
  easy: "The learner is a beginner: use simple, common words and short sentences, speak patiently, and gently rephrase if they seem lost.",
  hard: "Treat the learner as advanced: use richer vocabulary and idioms, and gently challenge them with deeper, faster-paced questions.",
};

const ACCENT_SENTENCES: Record<string, string> = {
  american: "Use American English vocabulary and spelling.",
  british: "Use British English vocabulary and spelling.",
};

/** The partner prompt for the settings' difficulty and accent, or null when neither adds anything. */
export function composePartnerPrompt(settings: Pick<Settings, "difficulty" | "accent">): string | null {
  const pick = (table: Record<string, string>, value: unknown) =>
    typeof value === "string" && Object.hasOwn(table, value) ? table[value] : undefined;
  const added = [pick(DIFFICULTY_SENTENCES, settings.difficulty), pick(ACCENT_SENTENCES, settings.accent)].filter(
    (sentence): sentence is string => sentence !== undefined,
  );
  return added.length === 0 ? null : [BASE_PARTNER_PROMPT, ...added].join(" ");
}

export interface Starter {
  label: string;
  text: string;
}

export const STARTERS: readonly Starter[] = [
  { label: "Suggest a topic", text: "Hi! Could you suggest a topic and ask me a question to get us started?" },
  { label: "Travel", text: "Let's talk about travel. Ask me something." },
  { label: "Work & career", text: "Let's chat about work and career. Ask me a question." },
  { label: "Free talk", text: "Let's just have a casual chat. Ask me anything." },
];

export const CONNECTION_FAILED = "connection failed";
/** The text an evaluation cut short by the learner's Stop ends with. */
export const STOPPED = "stopped";

/**
 * One conversation as the engine holds it. The shown conversation is one slot; a
 * turn keeps the slot it started in, so when the learner switches conversations
 * while it is in flight, it finishes (and is stored) in its own conversation.
 */
interface Slot {
  id: string;
  prompt: string | null;
  messages: readonly Message[];
  evals: Readonly<Record<string, EvalState>>;
  /** Requests of turns still running in this conversation (reply and evaluation). */
  pending: number;
  /** True while a reply streams into this conversation. */
  replying: boolean;
  /** Set when all user data was deleted: a turn still running must not store it again. */
  discarded: boolean;
}

/** A turn's correction, held back while its reply is spoken as it arrives. */
interface HeldCorrection {
  hold: boolean;
  held: Evaluation | null;
}

function failureText(error: unknown): string {
  if (error instanceof Error || (error !== null && typeof error === "object" && "message" in error)) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  if (typeof error === "string" && error !== "") return error;
  return "failed";
}

export class ConversationEngine implements Subscribable<EngineState> {
  readonly #deps: EngineDeps;
  #shown: Slot;
  #busy = false;
  /** Set while send checks the token, so a second send in that moment is ignored too. */
  #accepting = false;
  /** Conversations with requests in flight, by id, so reopening one shows its live state. */
  readonly #live = new Map<string, Slot>();
  #turnController: AbortController | null = null;
  /** The turn's handle was fired by the learner (Stop), not by a failure. */
  #stopped = false;
  readonly #state: StateCell<EngineState>;

  constructor(deps: EngineDeps) {
    this.#deps = deps;
    this.#shown = this.#newSlot(deps.history.currentId, composePartnerPrompt(deps.settings()), [], {});
    this.#state = new StateCell(this.#snapshot());
  }

  getState = (): EngineState => this.#state.getState();
  subscribe = (listener: () => void) => this.#state.subscribe(listener);

  /** The cancellation handle of the latest turn; `stop` fires it. */
  get turnController(): AbortController | null {
    return this.#turnController;
  }

  /**
   * The learner's Stop: fires the running turn's cancellation handle. The reply keeps
   * what has arrived (nothing is added when nothing has); as for a cut stream it is
   * not spoken. An evaluation still in flight ends with the error "stopped". Stopping
   * is no failure of the service: no warning, no health check.
   */
  stop(): void {
    if (!this.#busy || !this.#turnController || this.#turnController.signal.aborted) return;
    this.#stopped = true;
    this.#turnController.abort(new Error(STOPPED));
    // Sentences of the reply already spoken as it arrived stop with it.
    this.#speech((tts) => tts.stop());
  }

  /** Runs one learner turn; resolves when its reply has ended, or at once when the text is not taken. */
  async send(text: string): Promise<void> {
    const trimmed = text.trim();
    if (trimmed === "" || this.#busy || this.#accepting) return;
    const settings = this.#deps.settings();
    this.#accepting = true;
    let hasToken: boolean;
    try {
      hasToken = await this.#deps.hasAccessToken(settings);
    } catch {
      hasToken = false;
    } finally {
      this.#accepting = false;
    }
    if (this.#busy) return;
    if (!hasToken) {
      this.#deps.onNeedToken();
      return;
    }
    this.#deps.onClearInput();

    const slot = this.#shown;
    const before = slot.messages;
    const learner: Message = { id: this.#deps.newId(), role: "user", content: trimmed };
    const partner: Message = { id: this.#deps.newId(), role: "assistant", content: "", streaming: true };
    this.#busy = true;
    slot.pending += 2;
    slot.replying = true;
    this.#live.set(slot.id, slot);
    this.#change(slot, { messages: [...before, learner, partner], evals: { ...slot.evals, [learner.id]: { status: "loading" } } });
    this.#speech((tts) => tts.stop());

    const controller = new AbortController();
    this.#turnController = controller;
    this.#stopped = false;

    // Spoken as it arrives, the reply is not cut into by its correction: that waits for the reply's end.
    const speakAsItArrives = settings.speakAsReplyArrives === true;
    const correction: HeldCorrection = { hold: speakAsItArrives, held: null };
    void this.#evaluate(slot, settings, learner, before, controller.signal, correction);

    let reply = "";
    try {
      await this.#deps.service.streamChat(
        settings,
        [...before, learner],
        (piece) => {
          reply += piece;
          this.#updateMessage(slot, partner.id, (message) => ({ ...message, content: message.content + piece }));
          if (speakAsItArrives && slot === this.#shown && !controller.signal.aborted) {
            this.#speech((tts) => tts.speakReplySoFar?.(reply));
          }
        },
        controller.signal,
        slot.prompt,
      );
      if (reply !== "" && slot === this.#shown) this.#speech((tts) => tts.speakReply(reply));
    } catch (error) {
      if (!this.#stopped) this.#replyFailed(slot, partner.id, error);
    } finally {
      correction.hold = false;
      const held = correction.held;
      if (held && !this.#stopped && slot === this.#shown) this.#speech((tts) => tts.speakCorrection(held));
      slot.replying = false;
      this.#settle(slot);
      this.#busy = false;
      this.#updateMessage(slot, partner.id, (message) => ({ ...message, streaming: false }));
      // busy changed: the shown conversation may be stored now even if the turn was elsewhere.
      if (slot !== this.#shown) this.#afterChange(this.#shown);
    }
  }

  /** Moves to a fresh, empty conversation with a prompt from the current settings. */
  newConversation(): void {
    this.#deps.history.startNew();
    this.#replace(this.#newSlot(this.#deps.history.currentId, composePartnerPrompt(this.#deps.settings()), [], {}));
  }

  /** Shows a stored conversation; does nothing when there is no such record. */
  openConversation(id: string): void {
    const record = this.#deps.history.open(id);
    if (!record) return;
    const live = this.#live.get(id);
    if (live && !live.discarded) {
      this.#replace(live);
      return;
    }
    const evals: Record<string, EvalState> = {};
    for (const [messageId, result] of Object.entries(record.evaluations ?? {})) {
      evals[messageId] = { status: "done", result };
    }
    // Stored before answers were checked: shown as failed, and not stored again.
    for (const [messageId, message] of Object.entries(record.unreadableEvaluations ?? {})) {
      evals[messageId] = { status: "error", message };
    }
    const messages = record.messages.map(({ id, role, content }) => ({ id, role, content }));
    this.#replace(this.#newSlot(id, typeof record.systemPrompt === "string" ? record.systemPrompt : null, messages, evals));
  }

  /** Turns still running in conversations that are no longer shown will not store them. */
  discardBackgroundTurns(): void {
    for (const slot of this.#live.values()) if (slot !== this.#shown) slot.discarded = true;
  }

  #replyFailed(slot: Slot, partnerId: string, error: unknown): void {
    const warning = error instanceof PracticeServiceError ? error.message : CONNECTION_FAILED;
    this.#updateMessage(slot, partnerId, (message) => (message.content === "" ? { ...message, content: `⚠ ${warning}` } : message));
    try {
      this.#deps.onFailure();
    } catch {
      // The health check is the window's business; the turn still has to end.
    }
  }

  #newSlot(id: string, prompt: string | null, messages: readonly Message[], evals: Record<string, EvalState>): Slot {
    return { id, prompt, messages, evals, pending: 0, replying: false, discarded: false };
  }

  async #evaluate(
    slot: Slot,
    settings: Settings,
    learner: Message,
    context: readonly Message[],
    signal: AbortSignal,
    correction: HeldCorrection,
  ): Promise<void> {
    let state: EvalState;
    try {
      const result = await this.#deps.service.evaluateTurn(settings, learner.content, context, signal);
      state = { status: "done", result };
    } catch (error) {
      state = { status: "error", message: failureText(error) };
    }
    this.#settle(slot);
    if (slot.messages.some((message) => message.id === learner.id)) {
      this.#change(slot, { evals: { ...slot.evals, [learner.id]: state } });
    }
    if (state.status === "done" && slot === this.#shown) {
      const result = state.result;
      if (correction.hold) correction.held = result;
      else this.#speech((tts) => tts.speakCorrection(result));
    }
  }

  #settle(slot: Slot): void {
    slot.pending -= 1;
    if (slot.pending === 0 && this.#live.get(slot.id) === slot) this.#live.delete(slot.id);
  }

  #updateMessage(slot: Slot, id: string, change: (message: Message) => Message): void {
    const index = slot.messages.findIndex((message) => message.id === id);
    if (index === -1) return;
    const next = change(slot.messages[index]);
    if (next === slot.messages[index]) return;
    const messages = slot.messages.slice();
    messages[index] = next;
    this.#change(slot, { messages });
  }

  #change(slot: Slot, change: Partial<Pick<Slot, "messages" | "evals">>): void {
    if (change.messages) slot.messages = change.messages;
    if (change.evals) slot.evals = change.evals;
    this.#afterChange(slot);
  }

  #replace(slot: Slot): void {
    this.#shown = slot;
    this.#state.set(this.#snapshot());
    this.#deps.onClearInput();
    this.#speech((tts) => tts.stop());
    this.#persistIfSettled(slot);
  }

  #afterChange(slot: Slot): void {
    if (slot === this.#shown) this.#state.set(this.#snapshot());
    this.#persistIfSettled(slot);
  }

  /** Stores a conversation once no reply is streaming into it (and, for the shown one, no turn runs at all). */
  #persistIfSettled(slot: Slot): void {
    if (slot.discarded) return;
    if (slot === this.#shown ? this.#busy : slot.replying) return;
    const evaluations: Record<string, Evaluation> = {};
    for (const [id, state] of Object.entries(slot.evals)) if (state.status === "done") evaluations[id] = state.result;
    try {
      this.#deps.history.persist(slot.messages, evaluations, slot.prompt, slot.id);
    } catch {
      // A refused write is reported by the history; the conversation stays usable.
    }
  }

  #snapshot(): EngineState {
    const slot = this.#shown;
    return {
      messages: slot.messages,
      evals: slot.evals,
      busy: this.#busy,
      partnerPrompt: slot.prompt,
      conversationId: slot.id,
    };
  }

  #speech(action: (tts: SpeechOutput) => void): void {
    try {
      action(this.#deps.tts);
    } catch {
      // Speech output is best effort.
    }
  }
}
