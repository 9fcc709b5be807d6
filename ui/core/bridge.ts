// The page's one way to the native side: typed commands and events.
//
// Wire format: one message is the command name, a line feed, and the arguments as
// JSON text (no second encoding of a large array); the native side answers every
// call with JSON text, either {"ok": <result>} or {"error": "<text>"}. That answer is
// the message's reply when the native side knows it at once (a refusal); otherwise the
// reply is {"pending": <call number>} and the answer comes later through
// window.__quelvioAnswers.resolve(callNumber, answerJsonText). Events arrive through
// window.__quelvioBridge.deliver(event, payloadJsonText); the two hooks are apart, so
// one wrapped to watch events never loses an answer.
// Rejections are always plain strings.

export interface DownloadProgress {
  label: string;
  received: number;
  total: number;
}

export interface SynthesizedAudio {
  samples: number[];
  sample_rate: number;
}

export interface AppConfig {
  name: string;
  version: string;
  identifier: string;
  serviceUrl: string;
  /** Set only to shorten the 45 s time limit of a turn's requests (tests). */
  turnTimeLimitMs?: number;
}

/** Everything the native store holds (`store_load`), or holds after the one-time import. */
export interface StoreSnapshot {
  entries: Record<string, string>;
  /** The web view's storage of an older version was imported (once, ever). */
  imported: boolean;
  /** False when the store's file could not be opened for writing; `error` says why. */
  writable: boolean;
  error?: string;
  /** Set when the file was found damaged: where it was kept; `entries` are what could be read of it. */
  damagedCopy?: string;
}

/** One change of `store_write`: a value under a key, or the key's removal. */
export type StoreOp = { key: string; value: string } | { key: string; remove: true };

type NoArgs = Record<string, never>;

/** Every native command: its argument object and its result. */
export interface Commands {
  app_config: { args: NoArgs; result: AppConfig };
  open_url: { args: { url: string }; result: null };
  current_deep_links: { args: NoArgs; result: string[] | null };
  credential_get: { args: { key: string }; result: string | null };
  credential_set: { args: { key: string; value: string }; result: null };
  credential_remove: { args: { key: string }; result: null };
  prepare_stt: { args: NoArgs; result: null };
  /** The practice service on this computer, started (and its model fetched) if needed. */
  prepare_partner: { args: NoArgs; result: { baseUrl: string; token: string } };
  /** With an `id`, `cancel_transcribe` can stop it; it then rejects with "transcription cancelled". */
  transcribe: { args: { samples: number[]; id?: string }; result: string };
  /** Answers at once; the transcription with that id stops, running or still queued. An unknown id is ignored. */
  cancel_transcribe: { args: { id: string }; result: null };
  prepare_tts: { args: NoArgs; result: null };
  synthesize: { args: { text: string; sid: number }; result: SynthesizedAudio };
  /** Speech and voice models, and the partner's conversation model unless `conversationModel` is false. */
  download_models: { args: { conversationModel?: boolean }; result: null };
  clear_models: { args: NoArgs; result: null };
  /** The page's stored data; the ops of one `store_write` are stored all or none. */
  store_load: { args: NoArgs; result: StoreSnapshot };
  store_write: { args: { ops: StoreOp[] }; result: null };
  store_import: { args: { entries: Record<string, string> }; result: StoreSnapshot };
}

/** Every native event and its payload. */
export interface Events {
  "model-progress": DownloadProgress;
  "model-download-finished": null;
  /** A transfer that had shown progress failed: its bar goes. */
  "model-download-failed": { label: string; error: string };
  /** The service on this computer is started again for the current preparation. */
  "partner-restarting": null;
  "deep-link": string[];
  /** The window's shortcut (or menu entry) for one of the page's own buttons. */
  "app-action": AppAction;
}

/** The page's buttons that the native window also offers (Ctrl+N, Ctrl+,). */
export type AppAction = "new-conversation" | "settings";

export type CommandName = keyof Commands;
export type EventName = keyof Events;
export type Unlisten = () => void;

/** Carries one call to the native side and returns the native JSON answer text. */
export interface Transport {
  call(name: string, argsJson: string): Promise<string>;
}

export interface Bridge {
  invoke<K extends CommandName>(name: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]>;
  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten>;
  /** Hands an event to every subscriber; the native side calls it through deliver(). */
  deliver(event: string, payloadJson: string): void;
}

function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function createBridge(transport: Transport): Bridge {
  const subscribers = new Map<string, Set<(payload: unknown) => void>>();

  async function invoke<K extends CommandName>(name: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
    let answerText: string;
    try {
      answerText = await transport.call(name, JSON.stringify(args ?? {}));
    } catch (reason) {
      throw rejectionText(reason);
    }
    let answer: { ok?: unknown; error?: unknown };
    try {
      answer = JSON.parse(answerText) as { ok?: unknown; error?: unknown };
    } catch {
      throw `malformed answer to ${name}`;
    }
    if (answer !== null && typeof answer === "object" && "error" in answer) throw rejectionText(answer.error);
    if (answer === null || typeof answer !== "object" || !("ok" in answer)) throw `malformed answer to ${name}`;
    return answer.ok as Commands[K]["result"];
  }

  async function listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
    let set = subscribers.get(event);
    if (!set) {
      set = new Set();
      subscribers.set(event, set);
    }
    // Each subscription is its own entry, so the same handler subscribed twice is called twice.
    const entry = (payload: unknown) => handler(payload as Events[E]);
    set.add(entry);
    return () => {
      subscribers.get(event)?.delete(entry);
    };
  }

  function deliver(event: string, payloadJson: string): void {
    const set = subscribers.get(event);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return;
    }
    for (const entry of [...set]) {
      try {
        entry(payload);
      } catch (error) {
        // One failing subscriber must not keep the event from the others.
        console.error(error);
      }
    }
  }

  return { invoke, listen, deliver };
}

/** How long an answer that came before anyone waited for it is kept (a call of a page since reloaded). */
const UNCLAIMED_ANSWER_MS = 60_000;

/** Answers the native side sends after its reply said "pending", by call number. */
export class LateAnswers {
  readonly #waiting = new Map<number, (answer: string) => void>();
  readonly #early = new Map<number, string>();

  /** The answer of call `id`, at once if it came already. */
  wait(id: number): Promise<string> {
    const early = this.#early.get(id);
    if (early !== undefined) {
      this.#early.delete(id);
      return Promise.resolve(early);
    }
    return new Promise((resolve) => this.#waiting.set(id, resolve));
  }

  settle(id: number, answer: string): void {
    const waiting = this.#waiting.get(id);
    if (waiting) {
      this.#waiting.delete(id);
      waiting(answer);
      return;
    }
    this.#early.set(id, answer);
    setTimeout(() => this.#early.delete(id), UNCLAIMED_ANSWER_MS);
  }
}

/** The call number of a "pending" reply, or null for a reply that is the answer itself. */
export function pendingCall(reply: string): number | null {
  if (!reply.startsWith('{"pending":')) return null;
  try {
    const id: unknown = (JSON.parse(reply) as { pending?: unknown }).pending;
    return typeof id === "number" && Number.isInteger(id) ? id : null;
  } catch {
    return null;
  }
}

interface AnswerHooks {
  resolve(id: number, answer: string): void;
  /** The answer of a call whose reply said "pending" (for page scripts that post themselves). */
  wait(id: number): Promise<string>;
}

interface WebKitHandlers {
  webkit?: { messageHandlers?: { quelvio?: { postMessage(message: string): Promise<unknown> } } };
  __quelvioBridge?: Pick<Bridge, "deliver">;
  __quelvioAnswers?: AnswerHooks;
}

/** The transport of the desktop shell: a script message handler that replies. */
export function nativeTransport(late: LateAnswers): Transport {
  return {
    async call(name, argsJson) {
      const handler = (globalThis as unknown as WebKitHandlers).webkit?.messageHandlers?.quelvio;
      if (!handler) throw "the native bridge is not available";
      const reply = await handler.postMessage(`${name}\n${argsJson}`);
      if (typeof reply !== "string") throw `malformed answer to ${name}`;
      const id = pendingCall(reply);
      return id === null ? reply : late.wait(id);
    },
  };
}

let sharedBridge: Bridge | undefined;

/** The bridge of this page, created on first use and wired to receive native events and answers. */
export function bridge(): Bridge {
  if (!sharedBridge) {
    const late = new LateAnswers();
    sharedBridge = createBridge(nativeTransport(late));
    const hooks = globalThis as unknown as WebKitHandlers;
    hooks.__quelvioBridge = { deliver: sharedBridge.deliver };
    hooks.__quelvioAnswers = { resolve: (id, answer) => late.settle(id, answer), wait: (id) => late.wait(id) };
  }
  return sharedBridge;
}

export const invoke: Bridge["invoke"] = (name, args) => bridge().invoke(name, args);
export const listen: Bridge["listen"] = (event, handler) => bridge().listen(event, handler);
