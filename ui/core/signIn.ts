// The logic of the sign-in dialog: the ticket in the return link, the providers'
// texts, and the sign-in section's phases. The dialog drives a SignInSection and
// draws what signInView describes.

import { StateCell, type Subscribable } from "./observable";
import { NOT_STARTED_HERE_CODE, type Provider, type Providers } from "./practiceClient";
import type { AuthSession } from "./settings";
import { SignInProof } from "./signInProof";

export const PROVIDERS: ReadonlyArray<{ id: Provider; name: string }> = [
  { id: "apple", name: "Apple" },
  { id: "yandex", name: "Yandex" },
  { id: "google", name: "Google" },
];

export const SIGN_IN_TEXTS = {
  title: "Sign in",
  accessibleName: "Authentication",
  waiting: "Waiting for sign-in…",
  browserFailed: "Could not open the browser.",
  signInFailed: "Sign-in failed. Please try again.",
  notStartedHere: "This sign-in link was not started here. Start the sign-in again.",
  signedInAs: "Signed in as ",
  signOut: "Sign out",
  tokenLabel: "Access token",
  needToken: "Sign in to start practicing.",
} as const;

export const providerButtonLabel = (name: string): string => `Sign in with ${name}`;

/** The ticket of a sign-in return link (host "auth", "callback" in the path), whatever the scheme. */
export function parseSignInTicket(urlText: string): string | null {
  let url: URL;
  try {
    url = new URL(urlText);
  } catch {
    return null;
  }
  if (url.host !== "auth" || !url.pathname.includes("callback")) return null;
  return url.searchParams.get("ticket");
}

/** "Sign in with Apple, Yandex, or Google." for the offered providers; empty when none is offered. */
export function providerHint(providers: Providers): string {
  const names = PROVIDERS.filter((provider) => providers[provider.id]).map((provider) => provider.name);
  if (names.length === 0) return "";
  let joined: string;
  if (names.length === 1) joined = names[0];
  else if (names.length === 2) joined = `${names[0]} or ${names[1]}`;
  else joined = `${names.slice(0, -1).join(", ")}, or ${names[names.length - 1]}`;
  return `Sign in with ${joined}.`;
}

export const offersAnyProvider = (providers: Providers): boolean => PROVIDERS.some((p) => providers[p.id]);

/** The manual token field is offered only when the service offers no provider. */
export const showsManualToken = (providers: Providers): boolean => !offersAnyProvider(providers);

export type SignInPhase = "idle" | "loading" | "error";

export interface SignInState {
  session: AuthSession | null;
  phase: SignInPhase;
  message: string;
}

export type SignInView =
  | { kind: "nothing" }
  | { kind: "signedIn"; prefix: string; email: string; signOutLabel: string }
  | { kind: "waiting"; text: string }
  | { kind: "error"; text: string }
  | { kind: "providers"; buttons: Array<{ provider: Provider; label: string }>; hint: string };

/** What the sign-in section shows for its state and the offered providers. */
export function signInView(state: SignInState, providers: Providers): SignInView {
  if (state.session) {
    const email = state.session.user?.email;
    return {
      kind: "signedIn",
      prefix: SIGN_IN_TEXTS.signedInAs,
      email: typeof email === "string" ? email : "",
      signOutLabel: SIGN_IN_TEXTS.signOut,
    };
  }
  if (!offersAnyProvider(providers)) return { kind: "nothing" };
  if (state.phase === "loading") return { kind: "waiting", text: SIGN_IN_TEXTS.waiting };
  if (state.phase === "error") return { kind: "error", text: state.message };
  return {
    kind: "providers",
    buttons: PROVIDERS.filter((p) => providers[p.id]).map((p) => ({ provider: p.id, label: providerButtonLabel(p.name) })),
    hint: providerHint(providers),
  };
}

export interface SignInDeps {
  /** The practice service's base URL. */
  baseUrl: () => string;
  loadSession(): Promise<AuthSession | null>;
  clearSession(): Promise<void>;
  signInStartUrl(baseUrl: string, provider: Provider, challenge: string): string;
  /** Trades the ticket with the pending sign-in's verifier and stores the new session (the practice client's exchangeTicket). */
  exchangeTicket(baseUrl: string, ticket: string, verifier: string): Promise<AuthSession>;
  logout(baseUrl: string, refreshToken: string): Promise<void>;
  /** Opens a URL in the default browser (the native open_url command). */
  openUrl(url: string): Promise<unknown>;
  /** Sets the settings' manual token (the window saves the settings afterwards). */
  setToken(token: string): void;
  /** Tickets already traded; share one set between sections so a ticket is used once per run. */
  usedTickets?: Set<string>;
  /** The page's pending sign-in; share one between sections, so reopening the dialog keeps it. */
  proof?: SignInProof;
}

/** The state of the sign-in section; one lives while the sign-in dialog is open. */
export class SignInSection implements Subscribable<SignInState> {
  readonly #deps: SignInDeps;
  readonly #usedTickets: Set<string>;
  readonly #proof: SignInProof;
  readonly #state = new StateCell<SignInState>({ session: null, phase: "idle", message: "" });
  /** Bumped whenever the session is replaced, so a slow initial load cannot undo a sign-in or sign-out. */
  #sessionVersion = 0;

  constructor(deps: SignInDeps) {
    this.#deps = deps;
    this.#usedTickets = deps.usedTickets ?? new Set();
    this.#proof = deps.proof ?? new SignInProof();
  }

  getState = (): SignInState => this.#state.getState();
  subscribe = (listener: () => void) => this.#state.subscribe(listener);

  /** Reads the stored sign-in as the dialog opens. */
  async start(): Promise<void> {
    const version = this.#sessionVersion;
    let session: AuthSession | null = null;
    try {
      session = await this.#deps.loadSession();
    } catch {
      session = null;
    }
    if (version !== this.#sessionVersion || !session) return;
    this.#setSession(session);
  }

  /** A provider button: open the service's sign-in page in the browser. */
  async startProvider(provider: Provider): Promise<void> {
    this.#patch({ phase: "loading", message: "" });
    let challenge: string;
    try {
      challenge = await this.#proof.start();
    } catch {
      this.#patch({ phase: "error", message: SIGN_IN_TEXTS.signInFailed });
      return;
    }
    try {
      await this.#deps.openUrl(this.#deps.signInStartUrl(this.#deps.baseUrl(), provider, challenge));
      this.#patch({ phase: "idle" });
    } catch {
      this.#patch({ phase: "error", message: SIGN_IN_TEXTS.browserFailed });
    }
  }

  /** A list of URLs opened with the application's scheme: the first one is acted on. */
  handleDeepLinks(urls: readonly string[] | null | undefined): Promise<void> {
    return this.handleDeepLink(urls && urls.length > 0 ? urls[0] : "");
  }

  async handleDeepLink(url: string): Promise<void> {
    const ticket = parseSignInTicket(url);
    if (!ticket || this.#usedTickets.has(ticket)) return;
    this.#usedTickets.add(ticket);
    // A link nobody here asked for is someone else's sign-in: taking it would sign the
    // learner in to that account.
    const verifier = this.#proof.pendingVerifier();
    if (verifier === null) {
      this.#patch({ phase: "error", message: SIGN_IN_TEXTS.notStartedHere });
      return;
    }
    this.#patch({ phase: "loading", message: "" });
    try {
      const session = await this.#deps.exchangeTicket(this.#deps.baseUrl(), ticket, verifier);
      this.#proof.finish();
      this.#setSession(session, { phase: "idle" });
    } catch (error) {
      // The learner's own ticket may still come: the sign-in stays pending.
      const notOurs = (error as { code?: unknown } | null)?.code === NOT_STARTED_HERE_CODE;
      this.#patch({ phase: "error", message: notOurs ? SIGN_IN_TEXTS.notStartedHere : SIGN_IN_TEXTS.signInFailed });
    }
  }

  /** Ends the sign-in on the service (whatever it answers), then locally. */
  async signOut(): Promise<void> {
    const session = this.#state.getState().session;
    if (session) {
      try {
        await this.#deps.logout(this.#deps.baseUrl(), session.refreshToken);
      } catch {
        // The local sign-out goes on.
      }
    }
    await this.#deps.clearSession();
    this.#sessionVersion += 1;
    this.#patch({ session: null });
    this.#deps.setToken("");
  }

  #setSession(session: AuthSession, change: Partial<SignInState> = {}): void {
    this.#sessionVersion += 1;
    this.#patch({ ...change, session });
    this.#deps.setToken(session.accessToken);
  }

  #patch(change: Partial<SignInState>): void {
    this.#state.update((state) => ({ ...state, ...change }));
  }
}
