import { describe, expect, it } from "vitest";
import {
  SESSION_KEY,
  SETTINGS_KEY,
  TOKEN_KEY,
  createSessionStore,
  loadSettings,
  saveSettings,
  storedToken,
  type AuthSession,
  type Settings,
} from "./settings";
import { memoryCredentialStore, memoryKeyValueStore, type CredentialStore } from "./stores";

const BUILT_IN = "https://service.example";

function storage(plain: Record<string, string> = {}, secrets: Record<string, string> = {}) {
  const kv = memoryKeyValueStore(plain);
  const credentials = memoryCredentialStore(secrets);
  return { kv, credentials, baseUrl: BUILT_IN };
}

const storedRecord = (s: ReturnType<typeof storage>) => JSON.parse(s.kv.data.get(SETTINGS_KEY) ?? "null");

function refusingCredentials(): CredentialStore & { data: Map<string, string> } {
  const store = memoryCredentialStore();
  return {
    ...store,
    set: async () => {
      throw new Error("keyring locked");
    },
  };
}

describe("settings storage", () => {
  it("loads stored fields over the defaults with the built-in base URL, and saves unknown fields back", async () => {
    const s = storage(
      { [SETTINGS_KEY]: JSON.stringify({ baseUrl: "https://evil.example", vadPause: 2, accent: "british", future: { x: [1] } }) },
      { [TOKEN_KEY]: "tok" },
    );
    const settings = await loadSettings(s);
    expect(settings).toEqual({ baseUrl: BUILT_IN, token: "", vadPause: 2, accent: "british", future: { x: [1] } });
    expect(await storedToken(s)).toBe("tok");
    await saveSettings(s, { ...settings, difficulty: "hard", baseUrl: "https://other.example" });
    expect(storedRecord(s)).toEqual({ baseUrl: BUILT_IN, vadPause: 2, accent: "british", future: { x: [1] }, difficulty: "hard" });
  });

  it.each(["{not json", "[1,2]", "42", "null"])("a stored text %j gives the defaults", async (text) => {
    expect(await loadSettings(storage({ [SETTINGS_KEY]: text }))).toEqual({ baseUrl: BUILT_IN, token: "" });
  });

  it.each([
    { stored: { vadPause: 1e9 }, read: {} },
    { stored: { vadPause: "abc" }, read: {} },
    { stored: { vadPause: "1.5" }, read: {} },
    { stored: { vadPause: 0.5 }, read: {} },
    { stored: { vadPause: 2.6 }, read: {} },
    { stored: { vadPause: null }, read: {} },
    { stored: { vadPause: 0.6 }, read: { vadPause: 0.6 } },
    { stored: { vadPause: 2.5 }, read: { vadPause: 2.5 } },
    { stored: { difficulty: "extreme" }, read: {} },
    { stored: { difficulty: "HARD" }, read: {} },
    { stored: { difficulty: "easy" }, read: { difficulty: "easy" } },
    { stored: { accent: 42 }, read: {} },
    { stored: { accent: "american" }, read: { accent: "american" } },
    { stored: { partner: "moon" }, read: {} },
    { stored: { speakAsReplyArrives: true }, read: { speakAsReplyArrives: true } },
    { stored: { speakAsReplyArrives: false }, read: { speakAsReplyArrives: false } },
    { stored: { speakAsReplyArrives: "true" }, read: {} },
    { stored: { speakAsReplyArrives: 1 }, read: {} },
    { stored: { serviceAddress: "https://mine.example" }, read: { serviceAddress: "https://mine.example" } },
    { stored: { serviceAddress: ["https://mine.example"] }, read: {} },
    { stored: { reviewDailyNew: 0 }, read: { reviewDailyNew: 0 } },
    { stored: { reviewDailyNew: 100 }, read: { reviewDailyNew: 100 } },
    { stored: { reviewDailyNew: 101 }, read: {} },
    { stored: { reviewDailyNew: 2.5 }, read: {} },
    { stored: { reviewDailyNew: "10" }, read: {} },
    { stored: { difficulty: "extreme", accent: "british", other: 7 }, read: { accent: "british", other: 7 } },
  ])("a stored $stored is read as $read", async ({ stored, read }) => {
    const s = storage({ [SETTINGS_KEY]: JSON.stringify(stored) });
    const settings = await loadSettings(s);
    expect(settings).toEqual({ baseUrl: BUILT_IN, token: "", ...read });
    // Saved back as read: the value out of range is gone, the default applies from then on.
    await saveSettings(s, settings);
    expect(storedRecord(s)).toEqual({ baseUrl: BUILT_IN, ...read });
  });

  it("keeps the token only in the credential store; an empty token removes the entry", async () => {
    const s = storage();
    const settings: Settings = { baseUrl: BUILT_IN, token: " typed " };
    await saveSettings(s, settings);
    expect(storedRecord(s)).toEqual({ baseUrl: BUILT_IN });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe(" typed ");
    await saveSettings(s, { ...settings, token: "" });
    expect(s.credentials.data.has(TOKEN_KEY)).toBe(false);
    expect(s.kv.data.get(SETTINGS_KEY)).not.toContain("token");
  });

  it("loads without waiting for a credential store that does not answer, and never erases the unread token", async () => {
    const s = storage({ [SETTINGS_KEY]: '{"vadPause":1.2}' }, { [TOKEN_KEY]: "kept" });
    let answer: (value: string | null) => void = () => {};
    let reads = 0;
    s.credentials.get = () => {
      reads++;
      return new Promise((resolve) => (answer = resolve));
    };
    const settings = await loadSettings(s);
    expect(settings).toEqual({ baseUrl: BUILT_IN, token: "", vadPause: 1.2 });
    expect(reads).toBe(0); // nothing asked the credential store yet

    const token = storedToken(s);
    expect(storedToken(s)).toBe(token); // one read per run
    await saveSettings(s, { ...settings, vadPause: 1.4 });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("kept");
    answer("kept");
    expect(await token).toBe("kept");
    expect(reads).toBe(1);
    await saveSettings(s, { ...settings, token: "kept" });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("kept");
  });

  it("a token typed before the stored one was read is the one stored", async () => {
    const s = storage({}, { [TOKEN_KEY]: "old" });
    let answer: (value: string | null) => void = () => {};
    s.credentials.get = () => new Promise((resolve) => (answer = resolve));
    const settings = await loadSettings(s);
    const read = storedToken(s);
    await saveSettings(s, { ...settings, token: "typed" });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("typed");
    answer("old");
    await read;
    await saveSettings(s, { ...settings, token: "typed", vadPause: 2 });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("typed");
  });

  it("writes the token only when it changed, so one that could not be read at start is not erased", async () => {
    const s = storage({}, { [TOKEN_KEY]: "kept" });
    const get = s.credentials.get;
    s.credentials.get = async () => Promise.reject(new Error("keyring locked"));
    const settings = await loadSettings(s);
    expect(await storedToken(s)).toBe("");
    s.credentials.get = get;
    await saveSettings(s, { ...settings, vadPause: 1.4 });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("kept");
    await saveSettings(s, { ...settings, token: "new" });
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("new");
    await saveSettings(s, { ...settings, token: "" });
    expect(s.credentials.data.has(TOKEN_KEY)).toBe(false);
  });

  it("still stores the token when the plain storage refuses the record, and reports the refusal", async () => {
    const s = storage({ [SETTINGS_KEY]: '{"vadPause":1.5}' });
    s.kv.set = () => {
      throw new DOMException("quota exceeded", "QuotaExceededError");
    };
    await expect(saveSettings(s, { baseUrl: BUILT_IN, token: "tok", vadPause: 2 })).rejects.toThrow("quota exceeded");
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("tok");
    expect(storedRecord(s)).toEqual({ vadPause: 1.5 });
  });

  it("moves a token and a sign-in left in plain storage into the credential store", async () => {
    const session = JSON.stringify({ accessToken: "a", refreshToken: "r", user: {}, expiresAt: 9e15 });
    const s = storage({ [SETTINGS_KEY]: JSON.stringify({ token: "old-token", vadPause: 0.8 }), [SESSION_KEY]: session });
    const settings = await loadSettings(s);
    expect(settings.token).toBe("old-token");
    expect(await storedToken(s)).toBe("old-token");
    await Promise.resolve();
    expect(s.credentials.data.get(TOKEN_KEY)).toBe("old-token");
    expect(s.credentials.data.get(SESSION_KEY)).toBe(session);
    expect([...s.kv.data.keys()]).toEqual([SETTINGS_KEY]);
    expect(storedRecord(s)).toEqual({ vadPause: 0.8 });
  });

  it("drops the plain copies even when the credential store refuses them", async () => {
    const s = {
      kv: memoryKeyValueStore({ [SETTINGS_KEY]: '{"token":"secret","accent":"american"}', [SESSION_KEY]: '{"accessToken":"secret"}' }),
      credentials: refusingCredentials(),
      baseUrl: BUILT_IN,
    };
    const settings = await loadSettings(s);
    // Kept in memory for this run; never in plain storage.
    expect(settings).toEqual({ baseUrl: BUILT_IN, token: "secret", accent: "american" });
    expect([...s.kv.data.values()].join()).not.toContain("secret");
  });
});

describe("stored sign-in and the bearer token", () => {
  const NOW = 5_000_000;
  const session: AuthSession = { accessToken: "session-token", refreshToken: "r", user: { email: "a@b.c" }, expiresAt: NOW + 1 };
  const manual: Settings = { baseUrl: BUILT_IN, token: "  manual  " };

  it("uses a valid sign-in before the manual token, then the trimmed manual token once it expires", async () => {
    let now = NOW;
    const credentials = memoryCredentialStore();
    const sessions = createSessionStore(credentials, () => now);
    expect(await sessions.currentAccessToken(manual)).toBe("manual");
    await sessions.saveSession(session);
    expect(await sessions.loadSession()).toEqual(session);
    expect(await sessions.currentAccessToken(manual)).toBe("session-token");
    now = NOW + 1; // expiresAt equal to now counts as expired
    expect(await sessions.currentAccessToken(manual)).toBe("manual");
    expect(credentials.data.has(SESSION_KEY)).toBe(false);
    expect(await sessions.hasAccessToken({ baseUrl: BUILT_IN, token: "   " })).toBe(false);
  });

  it.each([
    { name: "no access token", stored: JSON.stringify({ ...session, accessToken: undefined }), kept: false },
    { name: "an empty access token", stored: JSON.stringify({ ...session, accessToken: "" }), kept: false },
    { name: "no expiry", stored: JSON.stringify({ ...session, expiresAt: undefined }), kept: false },
    { name: "a value that does not parse", stored: "{broken", kept: true },
  ])("a stored sign-in with $name counts as none", async ({ stored, kept }) => {
    const credentials = memoryCredentialStore({ [SESSION_KEY]: stored });
    const sessions = createSessionStore(credentials, () => NOW);
    expect(await sessions.loadSession()).toBeNull();
    expect(credentials.data.has(SESSION_KEY)).toBe(kept);
    expect(await sessions.currentAccessToken(manual)).toBe("manual");
  });

  it("the manual token can come from elsewhere (read when a request needs it)", async () => {
    const sessions = createSessionStore(
      memoryCredentialStore(),
      () => NOW,
      async () => " late ",
    );
    expect(await sessions.currentAccessToken({ baseUrl: BUILT_IN, token: "" })).toBe("late");
  });

  it("a credential store that refuses to read counts as holding nothing", async () => {
    const sessions = createSessionStore({ ...memoryCredentialStore(), get: async () => Promise.reject(new Error("locked")) }, () => NOW);
    expect(await sessions.loadSession()).toBeNull();
    expect(await sessions.currentAccessToken(manual)).toBe("manual");
  });
});
