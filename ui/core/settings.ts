// The learner's settings record and the stored sign-in.
//
// The settings record lives in plain key-value storage; every secret (the manual
// access token and the sign-in session) lives only in the credential store. Nothing
// here logs a value.

import type { Clock } from "./ids";
import type { CredentialStore, KeyValueStore } from "./stores";

export const SETTINGS_KEY = "quelvio.settings";
export const SESSION_KEY = "quelvio.auth.session";
export const TOKEN_KEY = "quelvio.auth.token";

export type Difficulty = "easy" | "normal" | "hard";
export type Accent = "any" | "american" | "british";

export const DIFFICULTIES: readonly Difficulty[] = ["easy", "normal", "hard"];
export const ACCENTS: readonly Accent[] = ["any", "american", "british"];

export const DEFAULT_VAD_PAUSE = 1.1;
export const MIN_VAD_PAUSE = 0.6;
export const MAX_VAD_PAUSE = 2.5;
export const MAX_REVIEW_DAILY_NEW = 100;

/** Where the conversation partner runs: on this computer, or the online practice service. */
export type PartnerChoice = "local" | "online";

export interface Settings {
  baseUrl: string;
  /** The manually entered access token; held in memory, stored only in the credential store. */
  token: string;
  difficulty?: Difficulty;
  accent?: Accent;
  vadPause?: number;
  /** Absent (or any other value): the default of partnerChoice (partner.ts). */
  partner?: PartnerChoice;
  /** Speak each sentence of a reply as soon as it has arrived; absent means off. */
  speakAsReplyArrives?: boolean;
  /**
   * The online service's origin the learner gave while the built-in one is a placeholder
   * (serviceAddress.ts); `baseUrl` is then this in memory, the built-in one in storage.
   */
  serviceAddress?: string;
  /** New review cards a day (reviewDeck.ts), 0–100; absent means DEFAULT_DAILY_NEW. */
  reviewDailyNew?: number;
  /** Fields this page does not know are kept and saved back unchanged. */
  [other: string]: unknown;
}

export interface AuthUser {
  email?: string;
  [other: string]: unknown;
}

export interface AuthSession {
  accessToken: string;
  refreshToken: string;
  user: AuthUser;
  /** Milliseconds since the epoch from which the sign-in counts as expired. */
  expiresAt: number;
}

export interface SettingsStorage {
  kv: KeyValueStore;
  credentials: CredentialStore;
  /** The built-in practice-service origin (the native app_config's serviceUrl). */
  baseUrl: string;
}

function parseObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

async function readCredential(credentials: CredentialStore, key: string): Promise<string | null> {
  try {
    return await credentials.get(key);
  } catch {
    // A credential store that refuses a read is treated as holding nothing.
    return null;
  }
}

/**
 * Moves secrets an earlier run left in plain storage into the credential store.
 * The plain copies are removed at once (before this returns its promise), even when
 * the credential store then refuses the write: losing a token (the learner signs in
 * again) is better than keeping it in clear. The promise settles once the credential
 * store has answered.
 */
export async function moveStoredSecrets(kv: KeyValueStore, credentials: CredentialStore): Promise<void> {
  const writes: Array<[string, string]> = [];
  const plainSession = kv.get(SESSION_KEY);
  if (plainSession !== null) {
    writes.push([SESSION_KEY, plainSession]);
    kv.remove(SESSION_KEY);
  }
  const stored = parseObject(kv.get(SETTINGS_KEY));
  if (stored && "token" in stored) {
    const { token, ...rest } = stored;
    if (typeof token === "string" && token !== "") writes.push([TOKEN_KEY, token]);
    try {
      kv.set(SETTINGS_KEY, JSON.stringify(rest));
    } catch {
      // A record that cannot be rewritten must not keep the secret either.
      kv.remove(SETTINGS_KEY);
    }
  }
  for (const [key, value] of writes) {
    try {
      await credentials.set(key, value);
    } catch {
      // Dropped from plain storage all the same.
    }
  }
}

const PARTNERS: readonly PartnerChoice[] = ["local", "online"];

/** Whether a stored value of a field this page knows is one the page can use. */
const FIELD_RULES: Record<string, (value: unknown) => boolean> = {
  difficulty: (value) => (DIFFICULTIES as readonly unknown[]).includes(value),
  accent: (value) => (ACCENTS as readonly unknown[]).includes(value),
  vadPause: (value) => typeof value === "number" && Number.isFinite(value) && value >= MIN_VAD_PAUSE && value <= MAX_VAD_PAUSE,
  partner: (value) => (PARTNERS as readonly unknown[]).includes(value),
  speakAsReplyArrives: (value) => typeof value === "boolean",
  serviceAddress: (value) => typeof value === "string",
  reviewDailyNew: (value) => typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= MAX_REVIEW_DAILY_NEW,
};

/**
 * The stored fields without the known ones whose values are out of range: those read
 * as absent (so the defaults apply, and a hand-edited pause never reaches the turn
 * detector). Fields this page does not know are kept as they are.
 */
function usableFields(stored: Record<string, unknown>): Record<string, unknown> {
  const fields: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(stored)) {
    const rule = Object.hasOwn(FIELD_RULES, name) ? FIELD_RULES[name] : undefined;
    if (!rule || rule(value)) fields[name] = value;
  }
  return fields;
}

/**
 * The token each storage last loaded or wrote; null while the stored one has not
 * been read yet. Saving writes the credential store only when the token changed:
 * settings change often (every slider move), and a token that was not read (yet)
 * must not be erased by a save.
 */
const writtenTokens = new WeakMap<SettingsStorage, string | null>();
const tokenReads = new WeakMap<SettingsStorage, Promise<string>>();

/**
 * Loads the settings record with the built-in base URL. It does not wait for the
 * credential store (a keyring may take its whole time limit to answer, or never):
 * `token` is empty here unless an earlier run left it in plain storage, and
 * storedToken() reads the stored one when something needs it.
 */
export async function loadSettings(storage: SettingsStorage): Promise<Settings> {
  const { kv, credentials } = storage;
  const plain = parseObject(kv.get(SETTINGS_KEY))?.token;
  const plainToken = typeof plain === "string" && plain !== "" ? plain : null;
  // The plain copies go now; the credential store gets them when it answers.
  void moveStoredSecrets(kv, credentials);
  const stored = parseObject(kv.get(SETTINGS_KEY)) ?? {};
  const { token: _ignored, ...fields } = usableFields(stored);
  writtenTokens.set(storage, plainToken);
  if (plainToken !== null) tokenReads.set(storage, Promise.resolve(plainToken));
  return { ...fields, baseUrl: storage.baseUrl, token: plainToken ?? "" };
}

/**
 * The manual token kept in the credential store, read once per storage (the first call
 * starts the read); empty when there is none or the store cannot be read.
 */
export function storedToken(storage: SettingsStorage): Promise<string> {
  let read = tokenReads.get(storage);
  if (!read) {
    read = readCredential(storage.credentials, TOKEN_KEY).then((token) => {
      if (writtenTokens.get(storage) === null) writtenTokens.set(storage, token ?? "");
      return token ?? "";
    });
    tokenReads.set(storage, read);
  }
  return read;
}

/** The JSON text stored under the settings key: never the token, always the built-in base URL. */
export function storedSettingsText(settings: Settings, builtInBaseUrl: string): string {
  const { token: _token, ...fields } = settings;
  return JSON.stringify({ ...fields, baseUrl: builtInBaseUrl });
}

/**
 * Saves the record; a changed token goes to the credential store (an empty token
 * removes the entry). The token is written even when the plain storage refuses the record;
 * either refusal is passed on afterwards.
 */
export async function saveSettings(storage: SettingsStorage, settings: Settings): Promise<void> {
  let refused: unknown = null;
  try {
    storage.kv.set(SETTINGS_KEY, storedSettingsText(settings, storage.baseUrl));
  } catch (error) {
    refused = error ?? new Error("settings not saved");
  }
  const token = settings.token;
  const written = writtenTokens.get(storage);
  // Before the stored token has been read, an empty one means "not known yet", never "remove".
  const unknown = written === null || written === undefined;
  if (unknown ? token !== "" : written !== token) {
    if (token === "") await storage.credentials.remove(TOKEN_KEY);
    else await storage.credentials.set(TOKEN_KEY, token);
    writtenTokens.set(storage, token);
  }
  if (refused !== null) throw refused;
}

/** The stored sign-in and the rule that picks the bearer token of each request. */
export interface SessionStore {
  loadSession(): Promise<AuthSession | null>;
  saveSession(session: AuthSession): Promise<void>;
  clearSession(): Promise<void>;
  currentAccessToken(settings: Settings): Promise<string>;
  hasAccessToken(settings: Settings): Promise<boolean>;
}

/**
 * `manualToken` gives the manual token a request uses when there is no valid sign-in;
 * by default the settings' own (untrimmed) field.
 */
export function createSessionStore(
  credentials: CredentialStore,
  now: Clock = Date.now,
  manualToken: (settings: Settings) => Promise<string> = async (settings) => settings.token,
): SessionStore {
  async function loadSession(): Promise<AuthSession | null> {
    const record = parseObject(await readCredential(credentials, SESSION_KEY));
    if (!record) return null;
    const accessToken = record.accessToken;
    const expiresAt = record.expiresAt;
    if (typeof accessToken !== "string" || accessToken === "" || !(typeof expiresAt === "number" && expiresAt > now())) {
      await clearSession();
      return null;
    }
    return record as unknown as AuthSession;
  }

  async function saveSession(session: AuthSession): Promise<void> {
    await credentials.set(SESSION_KEY, JSON.stringify(session));
  }

  async function clearSession(): Promise<void> {
    try {
      await credentials.remove(SESSION_KEY);
    } catch {
      // Nothing more can be done; the next read tries again.
    }
  }

  async function currentAccessToken(settings: Settings): Promise<string> {
    const session = await loadSession();
    if (session) return session.accessToken;
    const token = await manualToken(settings);
    return typeof token === "string" ? token.trim() : "";
  }

  async function hasAccessToken(settings: Settings): Promise<boolean> {
    return (await currentAccessToken(settings)) !== "";
  }

  return { loadSession, saveSession, clearSession, currentAccessToken, hasAccessToken };
}
