// Which practice service the conversation runs on: the one the application starts on
// this computer (private, no sign-in), or the online one with its sign-in. The window
// talks to PartnerService as it would to one PracticeClient.

import { composePartnerPrompt, type EngineService } from "./engine";
import { StateCell, type Subscribable } from "./observable";
import { PracticeClient, PracticeServiceError, type Evaluation, type Role, type ServiceStatus } from "./practiceClient";
import type { PartnerChoice, Settings } from "./settings";
import { DISK_SPACE_ERROR } from "./settingsData";
import { untilAborted } from "./timeLimit";

export type { PartnerChoice };

/** The built-in origin for as long as no online practice service answers there. */
export const PLACEHOLDER_SERVICE_URL = "https://api.quelvio.app";

/** How the native side begins the text of a service that kept dying or hanging and is left stopped. */
const KEEPS_FAILING = "it stopped working ";

/** Shown in the partner's bubble (and the correction card) when the local partner cannot start. */
export const LOCAL_PARTNER_FAILED = "the conversation partner on this computer could not start";

/**
 * The text of a preparation that failed: the native reason follows when the learner can
 * act on it — the model does not fit on the disk ("not enough disk space for the
 * conversation model (1181 MB needed, 420 MB free)"), or the model file cannot be read
 * ("can't read …/conversation-model.gguf: Permission denied"), or it kept dying or hanging
 * and is left stopped for now ("it stopped working 3 times within 60 s, … (the last line of
 * its log: …)"); otherwise the text alone.
 */
export function localPartnerFailure(error: unknown): string {
  const reason = typeof error === "string" ? error : "";
  if (reason.startsWith(DISK_SPACE_ERROR) || reason.startsWith("can't read ") || reason.startsWith(KEEPS_FAILING)) {
    return `${LOCAL_PARTNER_FAILED}: ${reason}`;
  }
  return LOCAL_PARTNER_FAILED;
}

/** The learner's choice; without one, this computer while the built-in origin is the placeholder. */
export function partnerChoice(settings: Pick<Settings, "partner">, builtInUrl: string): PartnerChoice {
  if (settings.partner === "local" || settings.partner === "online") return settings.partner;
  return builtInUrl === PLACEHOLDER_SERVICE_URL ? "local" : "online";
}

/** The online service as the settings name it: its host. */
export function serviceHost(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

/** Where the service on this computer listens, and the secret it accepts. */
export interface PartnerEndpoint {
  baseUrl: string;
  token: string;
}

function checkedEndpoint(value: unknown): PartnerEndpoint {
  const endpoint = value as Partial<PartnerEndpoint> | null;
  if (
    !endpoint ||
    typeof endpoint.baseUrl !== "string" ||
    !/^http:\/\/127\.0\.0\.1:\d+$/.test(endpoint.baseUrl) ||
    typeof endpoint.token !== "string" ||
    endpoint.token === ""
  ) {
    throw new Error("the native side gave no usable partner endpoint");
  }
  return { baseUrl: endpoint.baseUrl, token: endpoint.token };
}

/**
 * The service on this computer through the native prepare_partner, which downloads
 * the model on first use, starts the service if it does not run (again, after it
 * died) and answers once the model is loaded. Calls made while one is in flight
 * share it, so the two requests of a turn and a health check start one service.
 */
export class LocalPartner {
  readonly #prepare: () => Promise<unknown>;
  #pending: Promise<PartnerEndpoint> | null = null;
  readonly #restarting = new StateCell(false);

  constructor(prepare: () => Promise<unknown>) {
    this.#prepare = prepare;
  }

  /** True while a preparation starts the service again because it died or stopped answering. */
  get restarting(): Subscribable<boolean> {
    return this.#restarting;
  }

  /** The native side said so (`partner-restarting`): it lasts until the preparation ends. */
  noteRestarting(): void {
    if (this.#pending) this.#restarting.set(true);
  }

  endpoint(): Promise<PartnerEndpoint> {
    if (this.#pending) return this.#pending;
    const pending = (async () => {
      try {
        return checkedEndpoint(await this.#prepare());
      } finally {
        this.#pending = null;
        this.#restarting.set(false);
      }
    })();
    this.#pending = pending;
    return pending;
  }
}

/** Shown while the service on this computer is started again for the turn. */
export const PARTNER_RESTARTING = "Restarting the conversation partner…";

export interface PartnerServiceDeps {
  /** The current settings record, read at each use. */
  settings: () => Settings;
  /** The built-in origin of the online service (the native app_config's serviceUrl). */
  builtInUrl: string;
  /** The online service, with the stored sign-in's token. */
  online: PracticeClient;
  /** The service on this computer: a client whose token is the `token` of the settings it is given. */
  local: PracticeClient;
  partner: LocalPartner;
  /** Whether the online service has a token to send (the stored sign-in or the manual token). */
  hasSignIn: (settings: Settings) => Promise<boolean>;
}

type Messages = ReadonlyArray<{ role: Role; content: string }>;

/** The practice service of the learner's choice, behind one client's face. */
export class PartnerService implements Subscribable<ServiceStatus>, EngineService {
  readonly #deps: PartnerServiceDeps;
  readonly #status = new StateCell<ServiceStatus>({
    status: "checking",
    providers: { apple: false, yandex: false, google: false },
  });
  #checks = 0;
  readonly #failure = new StateCell<string | null>(null);
  /**
   * Settles once the latest reply on this computer has begun or ended. Its evaluation
   * waits for that: the service reads waiting prompts together, and on a small machine
   * the long evaluation prompt read beside the reply's holds the first words back by
   * seconds. A reply that never begins still ends (the turn's time limit, Stop).
   */
  #replyBegun: Promise<void> = Promise.resolve();

  constructor(deps: PartnerServiceDeps) {
    this.#deps = deps;
  }

  getState = (): ServiceStatus => this.#status.getState();

  /** Why the latest check could not prepare the partner on this computer (the native text), or null. */
  get failure(): Subscribable<string | null> {
    return this.#failure;
  }
  subscribe = this.#status.subscribe;

  choice = (settings: Settings = this.#deps.settings()): PartnerChoice => partnerChoice(settings, this.#deps.builtInUrl);

  /** The service on this computer needs no sign-in: it gets its secret from the native side. */
  hasAccessToken = async (settings: Settings): Promise<boolean> => this.choice(settings) === "local" || this.#deps.hasSignIn(settings);

  /**
   * The health check of the chosen service; for this computer's, after preparing it
   * (status "checking" meanwhile, however long a first download takes). The latest
   * check decides, so a change of choice is not overwritten by an older check.
   */
  async check(): Promise<void> {
    const run = ++this.#checks;
    const settings = this.#deps.settings();
    this.#status.update((current) => ({ ...current, status: "checking" }));
    let client = this.#deps.online;
    let baseUrl = settings.baseUrl;
    if (this.choice(settings) === "local") {
      client = this.#deps.local;
      try {
        baseUrl = (await this.#deps.partner.endpoint()).baseUrl;
      } catch (error) {
        if (run !== this.#checks) return;
        this.#failure.set(typeof error === "string" ? error : error instanceof Error ? error.message : String(error));
        this.#status.update((current) => ({ ...current, status: "offline" }));
        return;
      }
    }
    if (run === this.#checks) this.#failure.set(null);
    await client.check(baseUrl);
    if (run !== this.#checks) return;
    this.#status.set(client.getState());
    if (client.getState().status === "online") void this.readAhead();
  }

  /**
   * Has the service on this computer read the partner prompt of the current settings
   * before the learner's first turn (its own default prompt it reads when it starts).
   * Called after a check and when the difficulty or accent change; never rejects.
   */
  async readAhead(): Promise<void> {
    const settings = this.#deps.settings();
    const prompt = composePartnerPrompt(settings);
    if (this.choice(settings) !== "local" || prompt === null) return;
    let endpoint: PartnerEndpoint;
    try {
      endpoint = await this.#deps.partner.endpoint();
    } catch {
      return;
    }
    await this.#deps.local.readAhead({ ...settings, baseUrl: endpoint.baseUrl, token: endpoint.token }, prompt);
  }

  streamChat(
    settings: Settings,
    messages: Messages,
    onPiece: (piece: string) => void,
    signal: AbortSignal,
    partnerPrompt?: string | null,
  ): Promise<void> {
    if (this.choice(settings) === "online") {
      return this.#deps.online.streamChat(settings, messages, onPiece, signal, partnerPrompt);
    }
    let received = false;
    let begun!: () => void;
    this.#replyBegun = new Promise<void>((resolve) => (begun = resolve));
    const counted = (piece: string) => {
      received = true;
      begun();
      onPiece(piece);
    };
    return this.#onLocal(
      settings,
      signal,
      () => received,
      (local) => this.#deps.local.streamChat(local, messages, counted, signal, partnerPrompt),
    ).finally(() => begun());
  }

  evaluateTurn(settings: Settings, text: string, context: Messages, signal: AbortSignal): Promise<Evaluation> {
    if (this.choice(settings) === "online") return this.#deps.online.evaluateTurn(settings, text, context, signal);
    return this.#onLocal(
      settings,
      signal,
      () => false,
      async (local) => {
        // Read once the service is prepared: by then the turn's reply has been asked for too.
        await untilAborted(this.#replyBegun, signal);
        return this.#deps.local.evaluateTurn(local, text, context, signal);
      },
    );
  }

  /**
   * Runs a request against the prepared service. A connection that fails before
   * anything arrived means the service died since it was prepared: it is prepared
   * (started) again and the request is sent once more.
   */
  async #onLocal<T>(
    settings: Settings,
    signal: AbortSignal,
    received: () => boolean,
    request: (local: Settings) => Promise<T>,
  ): Promise<T> {
    const attempt = async () => {
      let endpoint: PartnerEndpoint;
      try {
        endpoint = await untilAborted(this.#deps.partner.endpoint(), signal);
      } catch (error) {
        if (signal.aborted) throw error;
        throw new PracticeServiceError(localPartnerFailure(error));
      }
      return request({ ...settings, baseUrl: endpoint.baseUrl, token: endpoint.token });
    };
    try {
      return await attempt();
    } catch (error) {
      if (!(error instanceof TypeError) || signal.aborted || received()) throw error;
      return attempt();
    }
  }
}
