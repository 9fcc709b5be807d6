// The page's side of the practice service protocol: health check, streamed chat
// reply, evaluation of one learner turn, and the sign-in endpoints.

import type { Clock } from "./ids";
import { StateCell, type Subscribable } from "./observable";
import type { AuthSession, AuthUser, Settings } from "./settings";

export type Role = "system" | "user" | "assistant";

/** One turn as it travels to the service. */
export interface Turn {
  role: Role;
  content: string;
}

export type IssueType = "grammar" | "vocabulary" | "naturalness" | "pronunciation";
export type Severity = "high" | "medium" | "low";

export interface Issue {
  type: IssueType | string;
  severity: Severity | string;
  span: string;
  suggestion: string;
  explanation: string;
}

/** The service's verdict on one learner turn, taken as it comes. */
export interface Evaluation {
  original: string;
  english?: boolean;
  native_alternative?: string;
  corrected: string;
  issues: Issue[];
}

export type Provider = "apple" | "yandex" | "google";
export type Providers = Record<Provider, boolean>;

export interface ServiceStatus {
  status: "checking" | "online" | "offline";
  providers: Providers;
}

/** A failure answer of the practice service (transport failures keep their own type). */
export class PracticeServiceError extends Error {
  readonly status?: number;
  readonly code?: string;
  readonly reason?: string;

  constructor(message: string, details: { status?: number; code?: string; reason?: string } = {}) {
    super(message);
    this.name = "PracticeServiceError";
    if (details.status !== undefined) this.status = details.status;
    if (details.code !== undefined) this.code = details.code;
    if (details.reason !== undefined) this.reason = details.reason;
  }
}

export const HEALTH_TIME_LIMIT_MS = 5000;
export const EXCHANGE_FAILED = "exchange_failed";

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface PracticeClientDeps {
  fetch: Fetch;
  /** The bearer token of each chat and evaluation request, looked up afresh every time. */
  currentAccessToken(settings: Settings): Promise<string>;
  /** Stores the sign-in that a ticket exchange produced. */
  saveSession(session: AuthSession): Promise<void>;
  now?: Clock;
}

/** Messages to wire turns: blank turns are left out, the rest is sent unchanged. */
export function toTurns(messages: ReadonlyArray<{ role: Role; content: string }>): Turn[] {
  return messages
    .filter((message) => message.content.trim() !== "")
    .map((message) => ({ role: message.role, content: message.content }));
}

export function signInStartUrl(baseUrl: string, provider: Provider): string {
  return `${baseUrl}/auth/${provider}/start`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * Reads a server-sent event stream and hands each reply piece over as soon as its
 * line is complete. Resolves when the reply is complete ("[DONE]" or the end of
 * the body); rejects with a PracticeServiceError on an "error" event.
 */
export async function readReplyStream(
  body: ReadableStream<Uint8Array>,
  onPiece: (piece: string) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let eventName = "message";
  let finished = false;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) {
        finished = true;
        // Whatever is left has no line feed after it and is not a complete line.
        return;
      }
      buffer += decoder.decode(value, { stream: true });
      let lineEnd: number;
      while ((lineEnd = buffer.indexOf("\n")) !== -1) {
        const line = buffer.slice(0, lineEnd).trimEnd();
        buffer = buffer.slice(lineEnd + 1);
        if (line === "") {
          eventName = "message";
        } else if (line.startsWith("event:")) {
          eventName = line.slice("event:".length).trim();
        } else if (line.startsWith("data:")) {
          const value = line.slice("data:".length).trim();
          if (eventName === "error") throw new PracticeServiceError("the model service returned an error");
          if (value === "[DONE]") return;
          let parsed: unknown;
          try {
            parsed = JSON.parse(value);
          } catch {
            continue;
          }
          if (isObject(parsed) && typeof parsed.delta === "string" && parsed.delta !== "") onPiece(parsed.delta);
        }
      }
    }
  } finally {
    // Stop the transfer when we leave early ("[DONE]", an error event, a failing callback).
    if (!finished) reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}

export class PracticeClient implements Subscribable<ServiceStatus> {
  readonly #deps: PracticeClientDeps;
  readonly #status = new StateCell<ServiceStatus>({
    status: "checking",
    providers: { apple: false, yandex: false, google: false },
  });

  constructor(deps: PracticeClientDeps) {
    this.#deps = deps;
  }

  getState = (): ServiceStatus => this.#status.getState();
  subscribe = this.#status.subscribe;

  /** Runs the health check and updates the status; never rejects. */
  async check(baseUrl: string): Promise<void> {
    this.#status.update((current) => ({ ...current, status: "checking" }));
    const limit = new AbortController();
    const timer = setTimeout(() => limit.abort(new Error("health check timed out")), HEALTH_TIME_LIMIT_MS);
    try {
      const response = await this.#deps.fetch(`${baseUrl}/health`, { method: "GET", signal: limit.signal });
      if (!response.ok) {
        this.#status.update((current) => ({ ...current, status: "offline" }));
        return;
      }
      const body: unknown = JSON.parse(await response.text());
      if (body === null) throw new Error("empty health answer");
      const flags = isObject(body) ? body : {};
      this.#status.set({
        status: "online",
        providers: { apple: !!flags.appleAuth, yandex: !!flags.yandexAuth, google: !!flags.googleAuth },
      });
    } catch {
      this.#status.update((current) => ({ ...current, status: "offline" }));
    } finally {
      clearTimeout(timer);
    }
  }

  /** Streams the partner's reply; each piece goes to onPiece in arrival order. */
  async streamChat(
    settings: Settings,
    messages: ReadonlyArray<{ role: Role; content: string }>,
    onPiece: (piece: string) => void,
    signal: AbortSignal,
    partnerPrompt?: string | null,
  ): Promise<void> {
    const turns = toTurns(messages);
    if (partnerPrompt) turns.unshift({ role: "system", content: partnerPrompt });
    const token = await this.#deps.currentAccessToken(settings);
    const response = await this.#deps.fetch(`${settings.baseUrl}/chat`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({ messages: turns }),
      signal,
    });
    if (!response.ok || !response.body) {
      throw new PracticeServiceError(`chat failed (${response.status})`);
    }
    await readReplyStream(response.body, onPiece);
  }

  async evaluateTurn(
    settings: Settings,
    text: string,
    context: ReadonlyArray<{ role: Role; content: string }>,
    signal: AbortSignal,
  ): Promise<Evaluation> {
    const token = await this.#deps.currentAccessToken(settings);
    const response = await this.#deps.fetch(`${settings.baseUrl}/evaluate`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: JSON.stringify({ text: text.trim(), context: toTurns(context).filter((turn) => turn.role !== "system") }),
      signal,
    });
    const bodyText = await response.text();
    if (response.ok) return JSON.parse(bodyText) as Evaluation;
    let code: string | undefined;
    let reason: string | undefined;
    try {
      const body: unknown = JSON.parse(bodyText);
      if (isObject(body)) {
        if (body.error !== undefined && body.error !== null) code = String(body.error);
        if (body.reason !== undefined && body.reason !== null) reason = String(body.reason);
      }
    } catch {
      // Not JSON: no code and no reason.
    }
    throw new PracticeServiceError(`evaluate failed (${response.status})`, { status: response.status, code, reason });
  }

  /**
   * Trades a sign-in ticket for a session and stores it. Any answer that is not a
   * usable sign-in (not 2xx, not JSON, no access token, no lifetime) is a failure.
   */
  async exchangeTicket(baseUrl: string, ticket: string): Promise<AuthSession> {
    const response = await this.#deps.fetch(`${baseUrl}/auth/exchange`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ticket }),
    });
    if (!response.ok) throw new Error(EXCHANGE_FAILED);
    let body: unknown;
    try {
      body = JSON.parse(await response.text());
    } catch {
      throw new Error(EXCHANGE_FAILED);
    }
    if (
      !isObject(body) ||
      typeof body.accessToken !== "string" ||
      body.accessToken === "" ||
      typeof body.expiresIn !== "number" ||
      !Number.isFinite(body.expiresIn)
    ) {
      throw new Error(EXCHANGE_FAILED);
    }
    const now = (this.#deps.now ?? Date.now)();
    const session: AuthSession = {
      accessToken: body.accessToken,
      refreshToken: typeof body.refreshToken === "string" ? body.refreshToken : "",
      user: isObject(body.user) ? (body.user as AuthUser) : {},
      expiresAt: now + body.expiresIn * 1000 - 30000,
    };
    await this.#deps.saveSession(session);
    return session;
  }

  /** Ends the sign-in on the service; completes whatever the answer. */
  async logout(baseUrl: string, refreshToken: string): Promise<void> {
    try {
      await this.#deps.fetch(`${baseUrl}/auth/logout`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refreshToken }),
      });
    } catch {
      // The local sign-out goes on regardless.
    }
  }
}
