import { describe, expect, it, vi } from "vitest";
import type { Provider, Providers } from "./practiceClient";
import { ExchangeError, signInStartUrl } from "./practiceClient";
import type { AuthSession } from "./settings";
import { SignInSection, parseSignInTicket, providerHint, showsManualToken, signInView, type SignInDeps } from "./signIn";
import { SignInProof, base64url, challengeOf } from "./signInProof";
import { deferred } from "./testing/deferred";

describe("sign-in return link", () => {
  it.each([
    ["quelvio://auth/callback?ticket=abc123", "abc123"],
    ["quelvio://auth/oauth/callback/done?x=1&ticket=t%20k&ticket=second", "t k"],
    ["https://auth/callback?ticket=xyz", "xyz"],
    ["other-scheme://auth/my-callback?ticket=q", "q"],
    ["quelvio://auth/callback?ticket=", ""],
    ["quelvio://auth/callback", null],
    ["quelvio://auth/callback?tickets=abc", null],
    ["quelvio://login/callback?ticket=abc", null],
    ["quelvio://auth.example/callback?ticket=abc", null],
    ["quelvio://auth:8080/callback?ticket=abc", null],
    ["quelvio://auth/return?ticket=abc", null],
    ["quelvio://auth/?ticket=abc&path=callback", null],
    ["quelvio:auth/callback?ticket=abc", null],
    ["not a url", null],
    ["", null],
  ])("%j gives %j", (url, ticket) => {
    expect(parseSignInTicket(url)).toBe(ticket);
  });
});

const offer = (apple: boolean, yandex: boolean, google: boolean): Providers => ({ apple, yandex, google });

describe("provider texts", () => {
  it.each([
    [offer(false, false, false), ""],
    [offer(false, true, false), "Sign in with Yandex."],
    [offer(true, false, true), "Sign in with Apple or Google."],
    [offer(false, true, true), "Sign in with Yandex or Google."],
    [offer(true, true, true), "Sign in with Apple, Yandex, or Google."],
  ])("hint for %j is %j", (providers, hint) => {
    expect(providerHint(providers)).toBe(hint);
  });

  const session: AuthSession = { accessToken: "a", refreshToken: "r", user: { email: "ann@example.com" }, expiresAt: 1 };
  it.each([
    { state: { session: null, phase: "idle" as const, message: "" }, providers: offer(false, false, false), view: { kind: "nothing" } },
    {
      state: { session, phase: "idle" as const, message: "" },
      providers: offer(false, false, false),
      view: { kind: "signedIn", prefix: "Signed in as ", email: "ann@example.com", signOutLabel: "Sign out" },
    },
    {
      state: { session: { ...session, user: {} }, phase: "error" as const, message: "x" },
      providers: offer(true, false, false),
      view: { kind: "signedIn", prefix: "Signed in as ", email: "", signOutLabel: "Sign out" },
    },
    {
      state: { session: null, phase: "loading" as const, message: "" },
      providers: offer(true, false, false),
      view: { kind: "waiting", text: "Waiting for sign-in…" },
    },
    {
      state: { session: null, phase: "error" as const, message: "Could not open the browser." },
      providers: offer(true, false, false),
      view: { kind: "error", text: "Could not open the browser." },
    },
    {
      state: { session: null, phase: "idle" as const, message: "" },
      providers: offer(true, false, true),
      view: {
        kind: "providers",
        buttons: [
          { provider: "apple", label: "Sign in with Apple" },
          { provider: "google", label: "Sign in with Google" },
        ],
        hint: "Sign in with Apple or Google.",
      },
    },
  ])("shows $view.kind", ({ state, providers, view }) => {
    expect(signInView(state, providers)).toEqual(view);
  });

  it("offers the manual token field only when no provider is offered", () => {
    expect(showsManualToken(offer(false, false, false))).toBe(true);
    expect(showsManualToken(offer(false, false, true))).toBe(false);
  });
});

const BASE = "https://svc.example";
const newSession = (token: string): AuthSession => ({
  accessToken: token,
  refreshToken: `refresh-${token}`,
  user: { email: "me@x.org" },
  expiresAt: 99,
});

// A stand-in digest (the real one is tested with the proof) and a proof whose random bytes are all 1s, then 2s, ….
const reversedDigest = async (bytes: Uint8Array) => Uint8Array.from(bytes).reverse().slice(0, 32).buffer;
function fixedProof() {
  let draws = 0;
  return new SignInProof({ random: (bytes) => void bytes.fill(1 + draws++), sha256: reversedDigest });
}
const FIRST_VERIFIER = base64url(new Uint8Array(32).fill(1));

function section(overrides: Partial<SignInDeps> = {}) {
  const token = { value: "typed" };
  const log: string[] = [];
  const deps: SignInDeps = {
    baseUrl: () => BASE,
    loadSession: vi.fn(async () => null),
    clearSession: vi.fn(async () => void log.push("clearSession")),
    signInStartUrl,
    exchangeTicket: vi.fn(async (_base: string, ticket: string) => newSession(`acc-${ticket}`)),
    logout: vi.fn(async () => void log.push("logout")),
    openUrl: vi.fn(async () => null),
    setToken: (value) => (token.value = value),
    proof: fixedProof(),
    ...overrides,
  };
  const s = new SignInSection(deps);
  const phases: string[] = [];
  s.subscribe(() => phases.push(s.getState().phase));
  /** A provider button, as the learner starts a sign-in; the phases it went through are forgotten. */
  const started = async (provider: Provider = "google") => {
    await s.startProvider(provider);
    phases.length = 0;
  };
  return { s, deps, token, log, phases, started };
}

const NOT_STARTED_HERE = "This sign-in link was not started here. Start the sign-in again.";

describe("sign-in section", () => {
  it("opens the provider's start page with the page's challenge and returns to idle; a browser that fails gives the error text", async () => {
    const ok = section();
    await ok.s.startProvider("google");
    const verifier = ok.deps.proof!.pendingVerifier()!;
    expect(verifier).toBe(FIRST_VERIFIER);
    const challenge = await challengeOf(verifier, reversedDigest);
    expect(ok.deps.openUrl).toHaveBeenCalledWith(`${BASE}/auth/google/start?code_challenge=${challenge}&code_challenge_method=S256`);
    expect(ok.phases).toEqual(["loading", "idle"]);

    const broken = section({ openUrl: async () => Promise.reject("no browser") });
    await broken.s.startProvider("apple");
    expect(broken.s.getState()).toEqual({ session: null, phase: "error", message: "Could not open the browser." });
  });

  it("a proof that cannot be made gives the error text and opens no browser", async () => {
    const t = section({
      proof: new SignInProof({
        random: () => {
          throw new Error("no randomness");
        },
      }),
    });
    await t.s.startProvider("yandex");
    expect(t.s.getState()).toEqual({ session: null, phase: "error", message: "Sign-in failed. Please try again." });
    expect(t.deps.openUrl).not.toHaveBeenCalled();
  });

  it("trades a ticket once with the pending sign-in's verifier, shows the session and mirrors its access token into the manual token", async () => {
    const t = section();
    await t.started();
    const verifier = t.deps.proof!.pendingVerifier();
    expect(verifier).toBe(FIRST_VERIFIER);
    await t.s.handleDeepLinks(["quelvio://auth/callback?ticket=T1", "quelvio://auth/callback?ticket=T2"]);
    expect(t.deps.exchangeTicket).toHaveBeenCalledTimes(1);
    expect(t.deps.exchangeTicket).toHaveBeenCalledWith(BASE, "T1", verifier);
    expect(t.deps.proof!.pendingVerifier()).toBeNull();
    expect(t.s.getState()).toEqual({ session: newSession("acc-T1"), phase: "idle", message: "" });
    expect(t.token.value).toBe("acc-T1");
    expect(t.phases).toEqual(["loading", "idle"]);

    await t.s.handleDeepLinks(["quelvio://auth/callback?ticket=T1"]);
    expect(t.deps.exchangeTicket).toHaveBeenCalledTimes(1);
  });

  it.each([[[]], [["quelvio://auth/callback?ticket="]], [["quelvio://auth/elsewhere?ticket=T"]], [null]])(
    "ignores the link list %j",
    async (urls) => {
      const t = section();
      await t.s.handleDeepLinks(urls);
      expect(t.deps.exchangeTicket).not.toHaveBeenCalled();
      expect(t.phases).toEqual([]);
    },
  );

  it("a link that no sign-in started here asked for is refused with its text and never traded", async () => {
    const t = section();
    await t.s.handleDeepLink("quelvio://auth/callback?ticket=sent-by-someone");
    expect(t.s.getState()).toEqual({ session: null, phase: "error", message: NOT_STARTED_HERE });
    expect(t.phases).toEqual(["error"]);

    // Nor once the learner's own sign-in has finished.
    const after = section();
    await after.started();
    await after.s.handleDeepLink("quelvio://auth/callback?ticket=mine");
    await after.s.handleDeepLink("quelvio://auth/callback?ticket=sent-by-someone");
    expect(after.deps.exchangeTicket).toHaveBeenCalledTimes(1);
    expect(after.s.getState()).toEqual({ session: newSession("acc-mine"), phase: "error", message: NOT_STARTED_HERE });
    expect(after.token.value).toBe("acc-mine");
  });

  it("a ticket the service finds bound to another application shows the same text, and the learner's own still signs in", async () => {
    const exchangeTicket = vi.fn(async (_base: string, ticket: string) => {
      if (ticket === "theirs") throw new ExchangeError("invalid_verifier");
      return newSession(`acc-${ticket}`);
    });
    const t = section({ exchangeTicket });
    await t.started();
    await t.s.handleDeepLink("quelvio://auth/callback?ticket=theirs");
    expect(t.s.getState()).toEqual({ session: null, phase: "error", message: NOT_STARTED_HERE });
    expect(t.token.value).toBe("typed");
    await t.s.handleDeepLink("quelvio://auth/callback?ticket=mine");
    expect(exchangeTicket).toHaveBeenLastCalledWith(BASE, "mine", FIRST_VERIFIER);
    expect(t.s.getState().session).toEqual(newSession("acc-mine"));
  });

  it("a failed exchange gives the error text, and the same ticket is not traded again", async () => {
    const t = section({ exchangeTicket: vi.fn(async () => Promise.reject(new ExchangeError("invalid_ticket"))) });
    await t.started();
    await t.s.handleDeepLink("quelvio://auth/callback?ticket=used");
    expect(t.s.getState()).toEqual({ session: null, phase: "error", message: "Sign-in failed. Please try again." });
    expect(t.token.value).toBe("typed");
    await t.s.handleDeepLink("quelvio://auth/callback?ticket=used");
    expect(t.deps.exchangeTicket).toHaveBeenCalledTimes(1);
  });

  it("shares used tickets and the pending sign-in between sections (the dialog closed and opened again)", async () => {
    const usedTickets = new Set<string>();
    const proof = fixedProof();
    const first = section({ usedTickets, proof });
    await first.started();
    const second = section({ usedTickets, proof });
    await second.s.handleDeepLink("quelvio://auth/callback?ticket=once");
    expect(second.deps.exchangeTicket).toHaveBeenCalledWith(BASE, "once", FIRST_VERIFIER);
    await first.started();
    const third = section({ usedTickets, proof });
    await third.s.handleDeepLink("quelvio://auth/callback?ticket=once");
    expect(third.deps.exchangeTicket).not.toHaveBeenCalled();
  });

  it("the exchange that finishes last decides what is shown", async () => {
    const answers = [deferred<AuthSession>(), deferred<AuthSession>()];
    let call = 0;
    const t = section({ exchangeTicket: () => answers[call++].promise });
    await t.started();
    const first = t.s.handleDeepLink("quelvio://auth/callback?ticket=A");
    const second = t.s.handleDeepLink("quelvio://auth/callback?ticket=B");
    answers[1].resolve(newSession("B"));
    await second;
    answers[0].reject(new Error("exchange_failed"));
    await first;
    expect(t.s.getState().phase).toBe("error");
  });

  it("starts with a stored sign-in and mirrors it; a sign-in made meanwhile is not undone by the slow read", async () => {
    const stored = section({ loadSession: async () => newSession("stored") });
    await stored.s.start();
    expect(stored.s.getState().session).toEqual(newSession("stored"));
    expect(stored.token.value).toBe("stored");

    const slowRead = deferred<AuthSession | null>();
    const raced = section({ loadSession: () => slowRead.promise });
    await raced.started();
    const starting = raced.s.start();
    await raced.s.handleDeepLink("quelvio://auth/callback?ticket=fresh");
    slowRead.resolve(newSession("old"));
    await starting;
    expect(raced.s.getState().session?.accessToken).toBe("acc-fresh");
    expect(raced.token.value).toBe("acc-fresh");
  });

  it("signs out on the service, then locally whatever the service answers, and empties the manual token", async () => {
    for (const logout of [async () => {}, async () => Promise.reject(new Error("offline"))]) {
      const t = section({ loadSession: async () => newSession("s"), logout: vi.fn(logout) });
      await t.s.start();
      await t.s.signOut();
      expect(t.deps.logout).toHaveBeenCalledWith(BASE, "refresh-s");
      expect(t.deps.clearSession).toHaveBeenCalledTimes(1);
      expect(t.s.getState().session).toBeNull();
      expect(t.token.value).toBe("");
    }
    const signedOut = section();
    await signedOut.s.signOut();
    expect(signedOut.deps.logout).not.toHaveBeenCalled();
    expect(signedOut.deps.clearSession).toHaveBeenCalledTimes(1);
    expect(signedOut.token.value).toBe("");
  });
});
