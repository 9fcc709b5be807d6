// A whole window over the real practice core, with in-memory storage and a practice
// service whose replies and evaluations the caller feeds piece by piece.
import { ConversationEngine, STARTERS, silentSpeech, type EngineService, type Message } from "../../core/engine";
import { ConversationHistory, ConversationStore, type Conversation } from "../../core/history";
import { StateCell } from "../../core/observable";
import type { Evaluation, ServiceStatus } from "../../core/practiceClient";
import { SavedCorrectionStore, SavedCorrections } from "../../core/savedCorrections";
import type { Settings } from "../../core/settings";
import { StorageGuard } from "../../core/storageGuard";
import { memoryKeyValueStore } from "../../core/stores";
import { App } from "../App";
import type { SignInDeps } from "../SignInDialog";
import { WindowState } from "../windowState";

interface PendingReply {
  piece(text: string): void;
  end(): void;
  fail(error: unknown): void;
}

interface PendingEvaluation {
  resolve(evaluation: Evaluation): void;
  reject(error: unknown): void;
}

export function evaluationOf(text: string): Evaluation {
  return {
    original: text,
    english: true,
    native_alternative: `${text} indeed`,
    corrected: text,
    issues: [{ type: "grammar", severity: "medium", span: text.split(" ")[0] ?? "", suggestion: "Fix", explanation: "Why" }],
  };
}

/** Stored conversations of `turns` learner/partner pairs, every learner turn evaluated. */
export function storedConversation(index: number, turns: number): Conversation {
  const messages: Conversation["messages"] = [];
  const evaluations: Record<string, Evaluation> = {};
  for (let turn = 0; turn < turns; turn++) {
    const learner = `u${index}-${turn}`;
    messages.push({ id: learner, role: "user", content: `I goes to the shop number ${turn}` });
    messages.push({ id: `a${index}-${turn}`, role: "assistant", content: `That sounds nice. What did you buy there, ${turn}?` });
    evaluations[learner] = evaluationOf(`I goes to the shop number ${turn}`);
  }
  return { id: `c${index}`, title: `Conversation ${index}`, createdAt: index, updatedAt: index, messages, evaluations };
}

export interface WindowOptions {
  stored?: Conversation[];
  welcomeSeen?: boolean;
  /** Raw stored values, as they are in the key-value storage at start. */
  storage?: Record<string, string>;
  /** The practice service; by default one whose answers the test gives through `replies` and `evaluations`. */
  service?: EngineService;
}

export function createWindow(options: WindowOptions = {}) {
  const kv = memoryKeyValueStore({
    ...(options.welcomeSeen === false ? {} : { "quelvio.welcome.seen": "1" }),
    ...options.storage,
  });
  const guard = new StorageGuard(kv);
  const store = new ConversationStore(guard);
  for (const record of options.stored ?? []) store.save(record);

  let counter = 0;
  const newId = () => `id${++counter}`;
  const history = new ConversationHistory({ store, newId });
  const saved = new SavedCorrections(new SavedCorrectionStore(guard));
  const ui = new WindowState(kv);
  const settings = new StateCell<Settings>({ baseUrl: "https://practice.test", token: "t" });
  const status = new StateCell<ServiceStatus>({ status: "online", providers: { apple: false, yandex: false, google: false } });
  const checks = { count: 0 };

  const replies: PendingReply[] = [];
  const evaluations: PendingEvaluation[] = [];
  // Like the practice client, a request fails with the reason of its turn's cancellation handle.
  const cancelled = (signal: AbortSignal, reject: (error: unknown) => void) =>
    signal.addEventListener("abort", () => reject(signal.reason), { once: true });
  const engine = new ConversationEngine({
    settings: settings.getState,
    service: options.service ?? {
      streamChat: (_settings, _messages, onPiece, signal) =>
        new Promise<void>((resolve, reject) => {
          cancelled(signal, reject);
          replies.push({ piece: onPiece, end: () => resolve(), fail: reject });
        }),
      evaluateTurn: (_settings, _text, _context, signal) =>
        new Promise<Evaluation>((resolve, reject) => {
          cancelled(signal, reject);
          evaluations.push({ resolve, reject });
        }),
    },
    hasAccessToken: async (current) => current.token !== "",
    tts: silentSpeech,
    history,
    onClearInput: ui.clearInput,
    onFailure: () => checks.count++,
    onNeedToken: ui.needToken,
    newId,
  });

  const signIn: SignInDeps = {
    createSection: () => {
      throw new Error("the sign-in dialog is not part of this window's fixture");
    },
    onOpenUrl: async () => () => {},
    status,
    token: new StateCell(""),
    setToken: () => {},
    hasAccessToken: async () => true,
  };

  const element = (
    <App
      engine={engine}
      history={history}
      saved={saved}
      status={status}
      onRetry={() => checks.count++}
      ui={ui}
      starters={STARTERS}
      signIn={signIn}
    />
  );
  return { element, engine, history, saved, ui, kv, settings, status, checks, replies, evaluations };
}

/** The messages of the shown conversation, for assertions. */
export const shownMessages = (engine: ConversationEngine): readonly Message[] => engine.getState().messages;

export { act, cleanup, render } from "@testing-library/react";
