// The page's side of the practice service protocol: health check, streamed chat
// reply, evaluation of one learner turn, and the sign-in endpoints.

import { readEvaluation } from "./evaluation";
import type { Clock } from "./ids";
import { StateCell, type Subscribable } from "./observable";
import type { Evaluation } from "./records";
import type { AuthSession, AuthUser, Settings } from "./settings";
import { TURN_TIME_LIMIT_MS, idleLimit, untilAborted } from "./timeLimit";

export type Role = "system" | "user" | "assistant";

/** One turn as it travels to the service. */
export interface Turn {
  role: Role;
  content: string;
}

export type { Evaluation, Issue, IssueType, Severity } from "./records";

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

/** A failed sign-in exchange: the message is always EXCHANGE_FAILED; `code` is the refusal's `error`. */
export class ExchangeError extends Error {
  readonly code?: string;

  constructor(code?: string) {
    super(EXCHANGE_FAILED);
    this.name = "ExchangeError";
    if (code !== undefined) this.code = code;
  }
}

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface PracticeClientDeps {
  fetch: Fetch;
  /** The bearer token of each chat and evaluation request, looked up afresh every time. */
  currentAccessToken(settings: Settings): Promise<string>;
  /** Stores the sign-in that a ticket exchange produced. */
  saveSession(session: AuthSession): Promise<void>;
  now?: Clock;
  /**
   * How long a reply may go without receiving anything, and how long an evaluation
   * may take, before the request fails as a transport failure (default 45 s).
   */
  turnTimeLimitMs?: number;
}

/** Messages to wire turns: blank turns are left out, the rest is sent unchanged. */
export function toTurns(messages: ReadonlyArray<{ role: Role; content: string }>): Turn[] {
  return messages.filter((message) => message.content.trim() !== "").map((message) => ({ role: message.role, content: message.content }));
}

/**
 * The names under which a sign-in carries the page's proof (./signInProof.ts): its S256
 * challenge on the start URL, its verifier in the exchange's body. A service that does not
 * know them ignores them.
 */
export const APP_CHALLENGE_PARAM = "code_challenge";
export const APP_CHALLENGE_METHOD_PARAM = "code_challenge_method";
export const APP_VERIFIER_FIELD = "codeVerifier";
/** The exchange's error code for a ticket of a sign-in that another application started. */
export const NOT_STARTED_HERE_CODE = "invalid_verifier";

/** The service's sign-in page for the provider; with the page's challenge when one is given. */
export function signInStartUrl(baseUrl: string, provider: Provider, challenge?: string): string {
  const url = `${baseUrl}/auth/${provider}/start`;
  if (!challenge) return url;
  const query = new URLSearchParams({ [APP_CHALLENGE_PARAM]: challenge, [APP_CHALLENGE_METHOD_PARAM]: "S256" });
  return `${url}?${query}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export interface ReadOptions {
  /** Fires to end the reading with its reason, even while a read waits. */
  signal?: AbortSignal;
  /** Called whenever bytes arrive. */
  onChunk?: () => void;
}

/**
 * Reads a server-sent event stream and hands each reply piece over as soon as its
 * line is complete. Resolves when the reply is complete ("[DONE]" or the end of
 * the body); rejects with a PracticeServiceError on an "error" event, and with the
 * signal's reason when it fires.
 */
export async function readReplyStream(
  body: ReadableStream<Uint8Array>,
  onPiece: (piece: string) => void,
  { signal, onChunk }: ReadOptions = {},
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let eventName = "message";
  let finished = false;
  // Cancelling ends a pending read as if the body had ended; the check after each read tells them apart.
  const stop = () => void reader.cancel(signal?.reason).catch(() => {});
  signal?.addEventListener("abort", stop, { once: true });
  try {
    for (;;) {
      signal?.throwIfAborted();
      const { done, value } = await reader.read();
      signal?.throwIfAborted();
      onChunk?.();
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
    signal?.removeEventListener("abort", stop);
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

  get #turnLimitMs(): number {
    const limit = this.#deps.turnTimeLimitMs;
    return limit !== undefined && Number.isFinite(limit) && limit > 0 ? limit : TURN_TIME_LIMIT_MS;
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

  /**
   * Streams the partner's reply; each piece goes to onPiece in arrival order. When
   * nothing arrives for the time limit (before the answer or between chunks; any
   * byte counts, so a service may keep a slow reply alive with comment lines), the
   * request fails with a NoAnswerError.
   */
  async streamChat(
    settings: Settings,
    messages: ReadonlyArray<{ role: Role; content: string }>,
    onPiece: (piece: string) => void,
    signal: AbortSignal,
    partnerPrompt?: string | null,
  ): Promise<void> {
    const turns = toTurns(messages);
    if (partnerPrompt) turns.unshift({ role: "system", content: partnerPrompt });
    const limit = idleLimit(signal, this.#turnLimitMs);
    try {
      const token = await untilAborted(this.#deps.currentAccessToken(settings), limit.signal);
      const request = this.#deps.fetch(`${settings.baseUrl}/chat`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ messages: turns }),
        signal: limit.signal,
      });
      const response = await untilAborted(request, limit.signal);
      limit.touch();
      if (!response.ok || !response.body) {
        throw new PracticeServiceError(`chat failed (${response.status})`);
      }
      await readReplyStream(response.body, onPiece, { signal: limit.signal, onChunk: limit.touch });
    } finally {
      limit.dispose();
    }
  }

  /**
   * Asks the service to read a standing partner prompt ahead of the first turn, so
   * that turn waits only for its own words. Best effort: a service that cannot (an
   * older one answers 404) or does not answer in time changes nothing.
   */
  async readAhead(settings: Settings, partnerPrompt: string | null): Promise<void> {
    const limit = new AbortController();
    const timer = setTimeout(() => limit.abort(new Error("read-ahead timed out")), this.#turnLimitMs);
    try {
      const token = await untilAborted(this.#deps.currentAccessToken(settings), limit.signal);
      const response = await this.#deps.fetch(`${settings.baseUrl}/prepare`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ messages: partnerPrompt ? [{ role: "system", content: partnerPrompt }] : [] }),
        signal: limit.signal,
      });
      await response.text();
    } catch {
      // Only time is lost: the first turn reads the prompt itself.
    } finally {
      clearTimeout(timer);
    }
  }

  /**
   * The service's evaluation of one learner turn, read by readEvaluation: an answer
   * the card cannot show fails with a PracticeServiceError naming the problem. No
   * complete answer within the time limit fails with a NoAnswerError.
   */
  async evaluateTurn(
    settings: Settings,
    text: string,
    context: ReadonlyArray<{ role: Role; content: string }>,
    signal: AbortSignal,
  ): Promise<Evaluation> {
    // The whole request, answer body included, has one time limit.
    const limit = idleLimit(signal, this.#turnLimitMs);
    let response: Response;
    let bodyText: string;
    try {
      const token = await untilAborted(this.#deps.currentAccessToken(settings), limit.signal);
      const request = this.#deps.fetch(`${settings.baseUrl}/evaluate`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify({ text: text.trim(), context: toTurns(context).filter((turn) => turn.role !== "system") }),
        signal: limit.signal,
      });
      response = await untilAborted(request, limit.signal);
      bodyText = await untilAborted(response.text(), limit.signal);
    } finally {
      limit.dispose();
    }
    if (response.ok) {
      const reading = readEvaluation(JSON.parse(bodyText));
      if (!reading.ok) throw new PracticeServiceError(reading.problem);
      return reading.evaluation;
    }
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
   * Trades a sign-in ticket, with the verifier of the page's pending sign-in when there is
   * one, for a session and stores it. Any answer that is not a usable sign-in (not 2xx, not
   * JSON, no access token, no lifetime) is an ExchangeError, with the refusal's code.
   */
  async exchangeTicket(baseUrl: string, ticket: string, verifier?: string): Promise<AuthSession> {
    const response = await this.#deps.fetch(`${baseUrl}/auth/exchange`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(verifier ? { ticket, [APP_VERIFIER_FIELD]: verifier } : { ticket }),
    });
    let body: unknown;
    try {
      body = JSON.parse(await response.text());
    } catch {
      throw new ExchangeError();
    }
    if (!response.ok) throw new ExchangeError(isObject(body) && typeof body.error === "string" ? body.error : undefined);
    if (
      !isObject(body) ||
      typeof body.accessToken !== "string" ||
      body.accessToken === "" ||
      typeof body.expiresIn !== "number" ||
      !Number.isFinite(body.expiresIn)
    ) {
      throw new ExchangeError();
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
