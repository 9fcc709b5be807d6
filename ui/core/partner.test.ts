import { describe, expect, it, vi } from "vitest";
import { ConversationEngine, composePartnerPrompt, silentSpeech } from "./engine";
import { ConversationHistory, ConversationStore } from "./history";
import {
  LOCAL_PARTNER_FAILED,
  LocalPartner,
  PLACEHOLDER_SERVICE_URL,
  PartnerService,
  partnerChoice,
  serviceHost,
  type PartnerEndpoint,
} from "./partner";
import { PracticeClient, PracticeServiceError, type Fetch } from "./practiceClient";
import type { Settings } from "./settings";
import { memoryKeyValueStore } from "./stores";
import { deferred } from "./testing/deferred";

const ONLINE = "https://practice.example";
const LOCAL_A: PartnerEndpoint = { baseUrl: "http://127.0.0.1:41000", token: "secret-a" };
const LOCAL_B: PartnerEndpoint = { baseUrl: "http://127.0.0.1:42000", token: "secret-b" };

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function sse(...pieces: string[]): Response {
  const text = pieces.map((delta) => `data: ${JSON.stringify({ delta })}\n\n`).join("") + "data: [DONE]\n\n";
  return new Response(text, { status: 200, headers: { "Content-Type": "text/event-stream" } });
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

const noIssues = (text: string) => ({ original: text, corrected: text, issues: [] });

interface Request {
  url: string;
  authorization: string | null;
}

/**
 * A network of fake services: `answer` decides each request's response (or throws,
 * as a refused connection does); every request is recorded.
 */
function network(answer: (url: string, init?: RequestInit) => Response | Promise<Response>) {
  const requests: Request[] = [];
  const fetch: Fetch = async (url, init) => {
    requests.push({ url, authorization: new Headers(init?.headers).get("Authorization") });
    return answer(url, init);
  };
  return { fetch, requests };
}

function setup(
  options: {
    settings?: Partial<Settings>;
    builtInUrl?: string;
    prepare?: () => Promise<unknown>;
    answer?: (url: string, init?: RequestInit) => Response | Promise<Response>;
    signedIn?: boolean;
  } = {},
) {
  const net = network(
    options.answer ??
      ((url) => {
        if (url.endsWith("/health")) return json({ state: "ready", googleAuth: url.startsWith(ONLINE) });
        if (url.endsWith("/chat")) return sse("Hi", " there");
        return json(noIssues("I goed home"));
      }),
  );
  const prepare = vi.fn(options.prepare ?? (async () => LOCAL_A));
  let settings: Settings = { baseUrl: options.builtInUrl ?? PLACEHOLDER_SERVICE_URL, token: "", ...options.settings };
  const online = new PracticeClient({
    fetch: net.fetch,
    currentAccessToken: async () => (options.signedIn ? "signed-in-token" : ""),
    saveSession: async () => {},
  });
  const local = new PracticeClient({
    fetch: net.fetch,
    currentAccessToken: async (given) => given.token,
    saveSession: async () => {},
  });
  const service = new PartnerService({
    settings: () => settings,
    builtInUrl: options.builtInUrl ?? PLACEHOLDER_SERVICE_URL,
    online,
    local,
    partner: new LocalPartner(prepare),
    hasSignIn: async () => options.signedIn ?? false,
  });
  const change = (patch: Partial<Settings>) => {
    settings = { ...settings, ...patch };
  };
  return { service, prepare, requests: net.requests, settings: () => settings, change };
}

async function chat(service: PartnerService, settings: Settings, signal = new AbortController().signal) {
  const pieces: string[] = [];
  await service.streamChat(settings, [{ role: "user", content: "I goed home" }], (p) => pieces.push(p), signal);
  return pieces.join("");
}

describe("the partner choice", () => {
  it.each([
    { partner: undefined, builtIn: PLACEHOLDER_SERVICE_URL, choice: "local" },
    { partner: undefined, builtIn: ONLINE, choice: "online" },
    { partner: "online", builtIn: PLACEHOLDER_SERVICE_URL, choice: "online" },
    { partner: "local", builtIn: ONLINE, choice: "local" },
    { partner: "elsewhere", builtIn: PLACEHOLDER_SERVICE_URL, choice: "local" },
    { partner: 7, builtIn: ONLINE, choice: "online" },
  ])("$partner with the built-in $builtIn is $choice", ({ partner, builtIn, choice }) => {
    expect(partnerChoice({ partner } as Pick<Settings, "partner">, builtIn)).toBe(choice);
  });

  it("names the online service by its host", () => {
    expect(serviceHost("https://api.quelvio.app")).toBe("api.quelvio.app");
    expect(serviceHost("http://127.0.0.1:8080")).toBe("127.0.0.1:8080");
    expect(serviceHost("not a url")).toBe("not a url");
  });
});

describe("LocalPartner", () => {
  it("shares one preparation between callers while it runs, and asks again afterwards", async () => {
    const pending = deferred<unknown>();
    const prepare = vi.fn(() => pending.promise);
    const partner = new LocalPartner(prepare);
    const first = partner.endpoint();
    const second = partner.endpoint();
    expect(prepare).toHaveBeenCalledTimes(1);
    pending.resolve(LOCAL_A);
    await expect(first).resolves.toEqual(LOCAL_A);
    await expect(second).resolves.toEqual(LOCAL_A);

    prepare.mockImplementation(async () => LOCAL_B);
    await expect(partner.endpoint()).resolves.toEqual(LOCAL_B);
    expect(prepare).toHaveBeenCalledTimes(2);
  });

  it("says it is restarting from the native side's word until that preparation ends, and not outside one", async () => {
    const pending = deferred<unknown>();
    const partner = new LocalPartner(() => pending.promise);
    partner.noteRestarting();
    expect(partner.restarting.getState()).toBe(false);

    const endpoint = partner.endpoint();
    partner.noteRestarting();
    expect(partner.restarting.getState()).toBe(true);
    pending.resolve(LOCAL_A);
    await endpoint;
    expect(partner.restarting.getState()).toBe(false);

    const failed = new LocalPartner(() => Promise.reject("it stopped working 3 times within 60 s"));
    const refused = failed.endpoint();
    failed.noteRestarting();
    await expect(refused).rejects.toBeDefined();
    expect(failed.restarting.getState()).toBe(false);
  });

  it.each([
    ["a refusal", () => Promise.reject("download already in progress")],
    ["no endpoint", async () => null],
    ["another host", async () => ({ baseUrl: "http://192.168.1.5:8080", token: "t" })],
    ["a URL with a path", async () => ({ baseUrl: "http://127.0.0.1:8080/x", token: "t" })],
    ["no token", async () => ({ baseUrl: "http://127.0.0.1:8080", token: "" })],
  ])("rejects %s, and the next call prepares again", async (_name, answer) => {
    const prepare = vi.fn(answer);
    const partner = new LocalPartner(prepare);
    await expect(partner.endpoint()).rejects.toBeDefined();
    await expect(partner.endpoint()).rejects.toBeDefined();
    expect(prepare).toHaveBeenCalledTimes(2);
  });
});

describe("PartnerService on this computer", () => {
  it("sends both requests of a turn to the prepared service with its secret, never the sign-in's token", async () => {
    const { service, prepare, requests, settings } = setup({ settings: { token: "manual-online-token" } });
    const signal = new AbortController().signal;
    const [reply, evaluation] = await Promise.all([
      chat(service, settings(), signal),
      service.evaluateTurn(settings(), "I goed home", [], signal),
    ]);
    expect(reply).toBe("Hi there");
    expect(evaluation.original).toBe("I goed home");
    expect(prepare).toHaveBeenCalledTimes(1);
    expect(requests).toEqual([
      { url: `${LOCAL_A.baseUrl}/chat`, authorization: `Bearer ${LOCAL_A.token}` },
      { url: `${LOCAL_A.baseUrl}/evaluate`, authorization: `Bearer ${LOCAL_A.token}` },
    ]);
    expect(await service.hasAccessToken(settings())).toBe(true);
  });

  describe("asks for the evaluation once the reply has begun, so the reply's prompt is read first", () => {
    /** A /chat answer whose pieces the test sends; /evaluate answers at once. */
    function heldReply() {
      let controller!: ReadableStreamDefaultController<Uint8Array>;
      const stream = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
      const piece = (delta: string) => controller.enqueue(new TextEncoder().encode(`data: ${JSON.stringify({ delta })}\n\n`));
      const end = () => {
        try {
          controller.close();
        } catch {
          // closed already
        }
      };
      return { stream, piece, end };
    }
    const urls = (requests: Request[]) => requests.map((r) => r.url.slice(LOCAL_A.baseUrl.length));

    it.each([
      { name: "its first piece", release: (reply: ReturnType<typeof heldReply>) => reply.piece("Hi") },
      { name: "its end without a piece", release: (reply: ReturnType<typeof heldReply>) => reply.end() },
    ])("waits for $name", async ({ release }) => {
      const reply = heldReply();
      const { service, requests, settings } = setup({
        answer: (url) => (url.endsWith("/chat") ? new Response(reply.stream) : json(noIssues("x"))),
      });
      const signal = new AbortController().signal;
      const evaluation = service.evaluateTurn(settings(), "x", [], signal);
      const chatting = service.streamChat(settings(), [{ role: "user", content: "x" }], () => {}, signal);
      await flush();
      expect(urls(requests)).toEqual(["/chat"]);
      release(reply);
      await expect(evaluation).resolves.toMatchObject({ original: "x" });
      expect(urls(requests)).toEqual(["/chat", "/evaluate"]);
      reply.end();
      await chatting.catch(() => {});
    });

    it("waits however long the reply's prompt takes to read", async () => {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      try {
        const reply = heldReply();
        const { service, requests, settings } = setup({
          answer: (url) => (url.endsWith("/chat") ? new Response(reply.stream) : json(noIssues("x"))),
        });
        const signal = new AbortController().signal;
        const evaluation = service.evaluateTurn(settings(), "x", [], signal);
        void service.streamChat(settings(), [{ role: "user", content: "x" }], () => {}, signal).catch(() => {});
        await vi.advanceTimersByTimeAsync(30_000);
        expect(urls(requests)).toEqual(["/chat"]);
        reply.piece("Hi");
        await expect(evaluation).resolves.toMatchObject({ original: "x" });
        reply.end();
      } finally {
        vi.useRealTimers();
      }
    });

    it("sends the online service's two requests at once, as before", async () => {
      const reply = heldReply();
      const { service, requests, settings } = setup({
        builtInUrl: ONLINE,
        signedIn: true,
        answer: (url) => (url.endsWith("/chat") ? new Response(reply.stream) : json(noIssues("x"))),
      });
      const signal = new AbortController().signal;
      const evaluation = service.evaluateTurn(settings(), "x", [], signal);
      void service.streamChat(settings(), [{ role: "user", content: "x" }], () => {}, signal).catch(() => {});
      await expect(evaluation).resolves.toMatchObject({ original: "x" });
      expect(requests.map((r) => r.url)).toEqual([`${ONLINE}/evaluate`, `${ONLINE}/chat`]);
      reply.end();
    });
  });

  it("starts the service again once when the connection is refused, before anything arrived", async () => {
    let endpoint = LOCAL_A;
    const { service, prepare, requests, settings } = setup({
      prepare: async () => endpoint,
      answer: (url) => {
        if (url.startsWith(LOCAL_A.baseUrl)) {
          endpoint = LOCAL_B; // the native side notices the dead child and starts another
          throw new TypeError("Could not connect to the server.");
        }
        return url.endsWith("/chat") ? sse("Back") : json(noIssues("x"));
      },
    });
    expect(await chat(service, settings())).toBe("Back");
    expect(prepare).toHaveBeenCalledTimes(2);
    expect(requests.map((r) => [r.url, r.authorization])).toEqual([
      [`${LOCAL_A.baseUrl}/chat`, `Bearer ${LOCAL_A.token}`],
      [`${LOCAL_B.baseUrl}/chat`, `Bearer ${LOCAL_B.token}`],
    ]);
  });

  it.each([
    {
      name: "a stream cut after a piece arrived",
      answer: () =>
        new Response(
          new ReadableStream({
            pulls: 0,
            pull(controller) {
              if (this.pulls++ === 0) controller.enqueue(new TextEncoder().encode('data: {"delta":"Hal"}\n\n'));
              else controller.error(new TypeError("network connection was lost"));
            },
          } as UnderlyingDefaultSource<Uint8Array> & { pulls: number }),
          { status: 200 },
        ),
      error: TypeError,
    },
    { name: "a refusal of the service", answer: () => json({ error: "unauthorized" }, 401), error: PracticeServiceError },
    { name: "a plain error", answer: () => Promise.reject(new Error("odd")), error: Error },
  ])("does not send again after $name", async ({ answer, error }) => {
    const { service, prepare, requests, settings } = setup({ answer });
    await expect(chat(service, settings())).rejects.toBeInstanceOf(error);
    expect(prepare).toHaveBeenCalledTimes(1);
    expect(requests).toHaveLength(1);
  });

  it("fails both requests with its own text when the service cannot be prepared", async () => {
    const { service, requests, settings } = setup({ prepare: () => Promise.reject("no network") });
    const signal = new AbortController().signal;
    const failures = await Promise.allSettled([chat(service, settings(), signal), service.evaluateTurn(settings(), "x", [], signal)]);
    for (const failure of failures) {
      expect(failure.status).toBe("rejected");
      const reason = (failure as PromiseRejectedResult).reason;
      expect(reason).toBeInstanceOf(PracticeServiceError);
      expect(reason.message).toBe(LOCAL_PARTNER_FAILED);
    }
    expect(requests).toEqual([]);
  });

  it.each([
    {
      native: "not enough disk space for the conversation model (1181 MB needed, 420 MB free)",
      shown: `${LOCAL_PARTNER_FAILED}: not enough disk space for the conversation model (1181 MB needed, 420 MB free)`,
    },
    {
      native: "can't read /home/a/.local/share/com.quelvio.app/conversation-model.gguf: Permission denied",
      shown: `${LOCAL_PARTNER_FAILED}: can't read /home/a/.local/share/com.quelvio.app/conversation-model.gguf: Permission denied`,
    },
    {
      native:
        'it stopped working 3 times within 60 s, so it is not started again for now (the last line of its log: "Segmentation fault"); see /x/service.log',
      shown: `${LOCAL_PARTNER_FAILED}: it stopped working 3 times within 60 s, so it is not started again for now (the last line of its log: "Segmentation fault"); see /x/service.log`,
    },
    { native: "the practice service did not start listening within 60 s; see /x/service.log", shown: LOCAL_PARTNER_FAILED },
    { native: "download already in progress", shown: LOCAL_PARTNER_FAILED },
  ])("names the cause the learner can act on: $native", async ({ native, shown }) => {
    const { service, settings } = setup({ prepare: () => Promise.reject(native) });
    const failure = chat(service, settings(), new AbortController().signal);
    await expect(failure).rejects.toBeInstanceOf(PracticeServiceError);
    await expect(failure).rejects.toMatchObject({ message: shown });
  });

  it("gives up waiting for a long preparation when the turn is stopped", async () => {
    const { service, settings } = setup({ prepare: () => new Promise(() => {}) });
    const stop = new AbortController();
    const reply = chat(service, settings(), stop.signal);
    stop.abort(new DOMException("stopped", "AbortError"));
    await expect(reply).rejects.toMatchObject({ name: "AbortError" });
  });

  it("checks the prepared service's health, and is offline when it cannot be prepared", async () => {
    const pending = deferred<unknown>();
    const { service, requests } = setup({ prepare: () => pending.promise });
    const states: string[] = [];
    service.subscribe(() => states.push(service.getState().status));
    const checking = service.check();
    await flush();
    expect(service.getState().status).toBe("checking");
    pending.resolve(LOCAL_A);
    await checking;
    expect(service.getState()).toEqual({ status: "online", providers: { apple: false, yandex: false, google: false } });
    expect(requests.map((r) => [r.url, r.authorization])).toEqual([[`${LOCAL_A.baseUrl}/health`, null]]);

    expect(service.failure.getState()).toBeNull();

    let answer: () => Promise<unknown> = () => Promise.reject("Could not resolve host: models.example");
    const failing = setup({ prepare: () => answer() });
    await failing.service.check();
    expect(failing.service.getState().status).toBe("offline");
    expect(failing.service.failure.getState()).toBe("Could not resolve host: models.example");
    expect(failing.requests).toEqual([]);
    // Retry checks again, which prepares again: the failure goes once it works.
    answer = async () => LOCAL_A;
    await failing.service.check();
    expect(failing.service.failure.getState()).toBeNull();
  });

  it("has the service read the partner prompt of the settings ahead of the first turn", async () => {
    const bodies: Array<{ url: string; body: unknown }> = [];
    const answer = (prepareStatus: number) => (url: string, init?: RequestInit) => {
      if (url.endsWith("/prepare")) {
        bodies.push({ url, body: JSON.parse(String(init?.body)) });
        return json({ promptTokens: 120, promptTokensReused: 0 }, prepareStatus);
      }
      return json({ state: "ready" });
    };
    const { service, requests, change } = setup({ settings: { difficulty: "hard" }, answer: answer(200) });
    await service.check();
    await flush();
    expect(requests.map((r) => [r.url, r.authorization])).toEqual([
      [`${LOCAL_A.baseUrl}/health`, null],
      [`${LOCAL_A.baseUrl}/prepare`, `Bearer ${LOCAL_A.token}`],
    ]);
    const prompt = composePartnerPrompt({ difficulty: "hard" });
    expect(prompt).not.toBeNull();
    expect(bodies[0].body).toEqual({ messages: [{ role: "system", content: prompt }] });

    // The service's own default prompt needs nothing from the page; an online service is never asked.
    change({ difficulty: "normal" });
    await service.readAhead();
    change({ difficulty: "easy", partner: "online" });
    await service.readAhead();
    expect(bodies).toHaveLength(1);

    // A service without the endpoint is still online.
    const older = setup({ settings: { accent: "british" }, answer: answer(404) });
    await older.service.check();
    await flush();
    expect(older.service.getState().status).toBe("online");
  });
});

describe("PartnerService online", () => {
  it("is the online client as before: built-in origin, sign-in token, its providers", async () => {
    const { service, prepare, requests, settings } = setup({ builtInUrl: ONLINE, signedIn: true });
    await service.check();
    expect(service.getState().providers.google).toBe(true);
    expect(await chat(service, settings())).toBe("Hi there");
    expect(requests).toEqual([
      { url: `${ONLINE}/health`, authorization: null },
      { url: `${ONLINE}/chat`, authorization: "Bearer signed-in-token" },
    ]);
    expect(prepare).not.toHaveBeenCalled();
  });

  it("needs a sign-in, which the partner on this computer does not", async () => {
    const { service, settings, change } = setup({ signedIn: false });
    expect(await service.hasAccessToken(settings())).toBe(true);
    change({ partner: "online" });
    expect(await service.hasAccessToken(settings())).toBe(false);
  });

  it("lets the latest check decide when the choice changes during a slow preparation", async () => {
    const pending = deferred<unknown>();
    const { service, change } = setup({ builtInUrl: ONLINE, settings: { partner: "local" }, prepare: () => pending.promise });
    const slow = service.check();
    change({ partner: "online" });
    await service.check();
    expect(service.getState().status).toBe("online");
    pending.reject("no network");
    await slow;
    expect(service.getState().status).toBe("online");
  });
});

describe("a turn of the engine on this computer", () => {
  it("streams the reply without asking for a sign-in", async () => {
    const { service, settings } = setup();
    const onNeedToken = vi.fn();
    const history = new ConversationHistory({
      store: new ConversationStore(memoryKeyValueStore()),
      newId: (() => {
        let n = 0;
        return () => `id${++n}`;
      })(),
    });
    const engine = new ConversationEngine({
      settings,
      service,
      hasAccessToken: service.hasAccessToken,
      tts: silentSpeech,
      history,
      onClearInput: () => {},
      onFailure: () => {},
      onNeedToken,
      newId: (() => {
        let n = 0;
        return () => `m${++n}`;
      })(),
    });
    await engine.send("I goed home");
    await flush();
    expect(onNeedToken).not.toHaveBeenCalled();
    const { messages, evals } = engine.getState();
    expect(messages.map((m) => m.content)).toEqual(["I goed home", "Hi there"]);
    expect(evals[messages[0].id]).toMatchObject({ status: "done" });
  });
});
