import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ExchangeError, PracticeClient, PracticeServiceError, readReplyStream, signInStartUrl, type Fetch } from "./practiceClient";
import { createSessionStore, type Settings } from "./settings";
import { NoAnswerError } from "./timeLimit";
import { memoryCredentialStore } from "./stores";

const BASE = "https://practice.example";
const encoder = new TextEncoder();

function bytes(...parts: Array<string | number[]>): Uint8Array {
  const arrays = parts.map((part) => (typeof part === "string" ? encoder.encode(part) : Uint8Array.from(part)));
  const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0));
  let offset = 0;
  for (const a of arrays) {
    out.set(a, offset);
    offset += a.length;
  }
  return out;
}

/** A body made of the given chunks; records whether the reader cancelled it and how far it was read. */
function chunkedBody(chunks: Uint8Array[]) {
  const probe = { cancelled: false, pulled: 0 };
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (probe.pulled < chunks.length) controller.enqueue(chunks[probe.pulled++]);
      else controller.close();
    },
    cancel() {
      probe.cancelled = true;
    },
  });
  return { stream, probe };
}

async function readAll(chunks: Uint8Array[]) {
  const pieces: string[] = [];
  const { stream, probe } = chunkedBody(chunks);
  let error: unknown;
  try {
    await readReplyStream(stream, (piece) => pieces.push(piece));
  } catch (e) {
    error = e;
  }
  return { pieces, error, probe };
}

const euro = [...encoder.encode("€")]; // three bytes
const smile = [...encoder.encode("😀")]; // four bytes

describe("reply stream reading", () => {
  it.each([
    {
      name: "a character split across chunks comes out whole",
      chunks: [
        bytes('data: {"delta":"5 ', euro.slice(0, 1)),
        bytes(euro.slice(1, 2)),
        bytes(euro.slice(2), " and ", smile.slice(0, 3)),
        bytes(smile.slice(3), '"}\n'),
      ],
      pieces: ["5 € and 😀"],
    },
    {
      name: "a line split across chunks is handled once complete",
      chunks: [bytes("da"), bytes('ta: {"del'), bytes('ta":"Hel'), bytes('lo"}\n\ndata: {"delta":" there"}\n')],
      pieces: ["Hello", " there"],
    },
    {
      name: "CRLF line ends work like line feeds",
      chunks: [bytes('data: {"delta":"a"}\r\n\r\ndata: {"delta":"b"}\r\n')],
      pieces: ["a", "b"],
    },
    {
      name: '"data:" without a space works like with one',
      chunks: [bytes('data:{"delta":"x"}\ndata:   {"delta":"y"}  \n')],
      pieces: ["x", "y"],
    },
    {
      name: "an error event reset by an empty line does not fail",
      chunks: [bytes('event: error\n\ndata: {"delta":"ok"}\n')],
      pieces: ["ok"],
    },
    {
      name: "another event name keeps delivering pieces",
      chunks: [bytes('event: message\ndata: {"delta":"a"}\nevent: ping\ndata: {"delta":"b"}\n')],
      pieces: ["a", "b"],
    },
    {
      name: "the last line without a line feed is discarded",
      chunks: [bytes('data: {"delta":"kept"}\ndata: {"delta":"lost"}')],
      pieces: ["kept"],
    },
    {
      name: "a stream without [DONE] completes with what arrived",
      chunks: [bytes('data: {"delta":"a"}\n'), bytes('data: {"delta":"b"}\n')],
      pieces: ["a", "b"],
    },
    {
      name: "comments, id, retry, unknown prefixes and other-case prefixes are ignored",
      chunks: [bytes(': keep-alive\nid: 7\nretry: 100\nDATA: {"delta":"no"}\n data: {"delta":"no"}\nfoo\ndata: {"delta":"yes"}\n')],
      pieces: ["yes"],
    },
    {
      name: "values that are not JSON or carry no usable delta are skipped",
      chunks: [
        bytes('data: not json\ndata: {"delta":""}\ndata: {"other":1}\ndata: {"delta":5}\ndata: "text"\ndata: null\ndata: {"delta":"z"}\n'),
      ],
      pieces: ["z"],
    },
    {
      name: "several data lines of one event are not joined",
      chunks: [bytes('data: {"delta":"one"}\ndata: {"delta":"two"}\n\n')],
      pieces: ["one", "two"],
    },
  ])("$name", async ({ chunks, pieces }) => {
    const result = await readAll(chunks);
    expect(result.error).toBeUndefined();
    expect(result.pieces).toEqual(pieces);
  });

  it("stops at [DONE]: later lines and chunks are not read and the transfer is cancelled", async () => {
    const result = await readAll([
      bytes('data: {"delta":"a"}\ndata: [DONE]\ndata: {"delta":"after"}\n'),
      bytes('data: {"delta":"later chunk"}\n'),
      bytes('data: {"delta":"even later"}\n'),
    ]);
    expect(result.error).toBeUndefined();
    expect(result.pieces).toEqual(["a"]);
    expect(result.probe.cancelled).toBe(true);
    expect(result.probe.pulled).toBeLessThan(3);
  });

  it.each([
    { name: "with a space", text: 'data: {"delta":"before"}\nevent: error\ndata: {"delta":"x"}\n' },
    { name: "without a space, any value", text: 'data: {"delta":"before"}\nevent:error\ndata: [DONE]\n' },
    { name: "after other lines of the same event", text: 'data: {"delta":"before"}\nevent: error\n: note\nid: 2\ndata: oops\n' },
  ])("a data line under an error event fails the reply ($name); earlier pieces stay delivered", async ({ text }) => {
    const result = await readAll([bytes(text)]);
    expect(result.error).toBeInstanceOf(PracticeServiceError);
    expect((result.error as PracticeServiceError).message).toBe("the model service returned an error");
    expect((result.error as PracticeServiceError).status).toBeUndefined();
    expect(result.pieces).toEqual(["before"]);
    expect(result.probe.cancelled).toBe(true);
  });
});

const settings: Settings = { baseUrl: BASE, token: "  manual-token  " };

interface Call {
  url: string;
  init: RequestInit;
}

function fakeFetch(answer: (call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const fetch: Fetch = async (url, init = {}) => {
    const call = { url, init };
    calls.push(call);
    return answer(call);
  };
  return { fetch, calls };
}

function clientWith(fetch: Fetch, now = () => 1_000_000) {
  const credentials = memoryCredentialStore();
  const sessions = createSessionStore(credentials, now);
  const client = new PracticeClient({ fetch, ...sessions, now });
  return { client, sessions, credentials };
}

const sse = (text: string, status = 200) => new Response(text, { status, headers: { "Content-Type": "text/event-stream" } });
const headersOf = (call: Call) => new Headers(call.init.headers);

describe("chat request", () => {
  const conversation = [
    { id: "1", role: "user" as const, content: "  Hello  " },
    { id: "2", role: "assistant" as const, content: "   " },
    { id: "3", role: "assistant" as const, content: "Hi!\nHow are you?", streaming: false },
    { id: "4", role: "user" as const, content: "Fine" },
  ];

  it("sends the prompt first, drops blank turns, keeps contents unchanged, carries the trimmed manual token", async () => {
    const { fetch, calls } = fakeFetch(() => sse('data: {"delta":"Great"}\ndata: [DONE]\n'));
    const { client } = clientWith(fetch);
    const pieces: string[] = [];
    await client.streamChat(settings, conversation, (p) => pieces.push(p), new AbortController().signal, "Be kind.");
    expect(pieces).toEqual(["Great"]);
    expect(calls[0].url).toBe(`${BASE}/chat`);
    expect(calls[0].init.method).toBe("POST");
    expect(headersOf(calls[0]).get("Authorization")).toBe("Bearer manual-token");
    expect(headersOf(calls[0]).get("Content-Type")).toBe("application/json");
    expect(JSON.parse(String(calls[0].init.body))).toEqual({
      messages: [
        { role: "system", content: "Be kind." },
        { role: "user", content: "  Hello  " },
        { role: "assistant", content: "Hi!\nHow are you?" },
        { role: "user", content: "Fine" },
      ],
    });
  });

  it("sends no system turn without a prompt and prefers a valid stored sign-in over the manual token", async () => {
    const { fetch, calls } = fakeFetch(() => sse(""));
    const { client, sessions } = clientWith(fetch);
    await sessions.saveSession({ accessToken: "session-token", refreshToken: "r", user: {}, expiresAt: 2_000_000 });
    await client.streamChat(settings, conversation, () => {}, new AbortController().signal, null);
    const body = JSON.parse(String(calls[0].init.body));
    expect(body.messages[0]).toEqual({ role: "user", content: "  Hello  " });
    expect(headersOf(calls[0]).get("Authorization")).toBe("Bearer session-token");
  });

  it.each([
    { name: "a non-2xx answer", response: () => sse("data: [DONE]\n", 503), text: "chat failed (503)" },
    { name: "an answer without a body", response: () => new Response(null, { status: 200 }), text: "chat failed (200)" },
  ])("$name fails with the status in the text", async ({ response, text }) => {
    const { client } = clientWith(fakeFetch(response).fetch);
    const error = await client.streamChat(settings, conversation, () => {}, new AbortController().signal).catch((e) => e);
    expect(error).toBeInstanceOf(PracticeServiceError);
    expect(error.message).toBe(text);
    expect([error.status, error.code, error.reason]).toEqual([undefined, undefined, undefined]);
  });

  it("passes a transport failure on as it is", async () => {
    const { client } = clientWith(async () => {
      throw new TypeError("fetch failed");
    });
    const error = await client.streamChat(settings, conversation, () => {}, new AbortController().signal).catch((e) => e);
    expect(error).toBeInstanceOf(TypeError);
    expect(error).not.toBeInstanceOf(PracticeServiceError);
  });
});

describe("evaluation request", () => {
  const context = [
    { id: "1", role: "user" as const, content: "I goes" },
    { id: "2", role: "assistant" as const, content: " \n " },
  ];

  it("posts the trimmed text with blank context turns left out and returns the evaluation's known fields", async () => {
    const evaluation = { original: "I has", corrected: "I have", issues: [], extra: 1 };
    const { fetch, calls } = fakeFetch(() => new Response(JSON.stringify(evaluation)));
    const { client } = clientWith(fetch);
    const { extra: _, ...known } = evaluation;
    expect(await client.evaluateTurn(settings, "  I has  ", context, new AbortController().signal)).toEqual(known);
    expect(calls[0].url).toBe(`${BASE}/evaluate`);
    expect(headersOf(calls[0]).get("Authorization")).toBe("Bearer manual-token");
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ text: "I has", context: [{ role: "user", content: "I goes" }] });
  });

  it.each([
    { body: '{"error":"quota","reason":"daily limit reached","other":1}', status: 429, code: "quota", reason: "daily limit reached" },
    { body: "<html>bad gateway</html>", status: 502, code: undefined, reason: undefined },
    { body: "", status: 401, code: undefined, reason: undefined },
  ])("a $status answer fails with status, code and reason from the body", async ({ body, status, code, reason }) => {
    const { client } = clientWith(fakeFetch(() => new Response(body, { status })).fetch);
    const error = await client.evaluateTurn(settings, "x", [], new AbortController().signal).catch((e) => e);
    expect(error).toBeInstanceOf(PracticeServiceError);
    expect(error.message).toBe(`evaluate failed (${status})`);
    expect([error.status, error.code, error.reason]).toEqual([status, code, reason]);
  });

  it("a success body that is not JSON fails with the parser's error", async () => {
    const { client } = clientWith(fakeFetch(() => new Response("not json")).fetch);
    const error = await client.evaluateTurn(settings, "x", [], new AbortController().signal).catch((e) => e);
    expect(error).toBeInstanceOf(SyntaxError);
  });
});

describe("an evaluation that cannot be shown", () => {
  it.each([
    { body: "{}", problem: "original is not text" },
    { body: '{"original":"x","corrected":"x","issues":"abc"}', problem: "issues is not a list" },
  ])("$body fails as an answer of the service naming the problem", async ({ body, problem }) => {
    const { client } = clientWith(fakeFetch(() => new Response(body)).fetch);
    const error = await client.evaluateTurn(settings, "x", [], new AbortController().signal).catch((e) => e);
    expect(error).toBeInstanceOf(PracticeServiceError);
    expect(error.message).toBe(`unreadable answer: ${problem}`);
  });
});

describe("time limits of a turn's requests", () => {
  afterEach(() => vi.useRealTimers());

  /** A body whose chunks the test writes; records whether the reader cancelled it. */
  function heldBody() {
    let push: (text: string) => void = () => {};
    const probe = { cancelled: false };
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        push = (text) => controller.enqueue(encoder.encode(text));
      },
      cancel() {
        probe.cancelled = true;
      },
    });
    return { stream, probe, push: (text: string) => push(text) };
  }

  /** A fetch that never answers and ignores its signal, as a stuck connection may. */
  const silentFetch = () => {
    const signals: AbortSignal[] = [];
    const fetch: Fetch = (_url, init) => {
      signals.push(init!.signal!);
      return new Promise<Response>(() => {});
    };
    return { fetch, signals };
  };

  function watch(promise: Promise<unknown>) {
    const outcome: { settled: boolean; error?: unknown } = { settled: false };
    promise.then(
      () => (outcome.settled = true),
      (error) => Object.assign(outcome, { settled: true, error }),
    );
    return outcome;
  }

  function limitedClient(fetch: Fetch, turnTimeLimitMs?: number) {
    return new PracticeClient({ fetch, currentAccessToken: async () => "t", saveSession: async () => {}, turnTimeLimitMs });
  }

  it.each([
    { limit: undefined, ms: 45_000, text: "no answer within 45 s" },
    { limit: 1500, ms: 1500, text: "no answer within 1.5 s" },
  ])("a reply that never starts fails after $ms ms as a transport failure", async ({ limit, ms, text }) => {
    vi.useFakeTimers();
    const { fetch, signals } = silentFetch();
    const outcome = watch(limitedClient(fetch, limit).streamChat(settings, [], () => {}, new AbortController().signal));
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.error).toBeInstanceOf(NoAnswerError);
    expect(outcome.error).not.toBeInstanceOf(PracticeServiceError);
    expect((outcome.error as Error).message).toBe(text);
    // The request itself is told to stop, so the connection is closed.
    expect(signals[0].aborted).toBe(true);
  });

  it("a reply counts from each arriving chunk and fails when it goes silent, keeping what arrived", async () => {
    vi.useFakeTimers();
    const body = heldBody();
    const client = limitedClient(async () => new Response(body.stream), 1000);
    const pieces: string[] = [];
    const outcome = watch(client.streamChat(settings, [], (p) => pieces.push(p), new AbortController().signal));
    await vi.advanceTimersByTimeAsync(900);
    body.push('data: {"delta":"Hel"}\n');
    await vi.advanceTimersByTimeAsync(900);
    // A comment line is a sign of life too.
    body.push(": still thinking\n");
    await vi.advanceTimersByTimeAsync(900);
    body.push('data: {"delta":"lo"}\n');
    await vi.advanceTimersByTimeAsync(999);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.error).toBeInstanceOf(NoAnswerError);
    expect(pieces).toEqual(["Hel", "lo"]);
    expect(body.probe.cancelled).toBe(true);
  });

  it.each([
    { name: "no answer", fetch: () => silentFetch().fetch },
    // The answer's head arrives in time, its body never ends: the limit is on the whole answer.
    { name: "an answer whose body never ends", fetch: (): Fetch => async () => new Response(heldBody().stream) },
  ])("an evaluation with $name fails after the limit", async ({ fetch }) => {
    vi.useFakeTimers();
    const outcome = watch(limitedClient(fetch(), 2000).evaluateTurn(settings, "x", [], new AbortController().signal));
    await vi.advanceTimersByTimeAsync(1999);
    expect(outcome.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome.error).toBeInstanceOf(NoAnswerError);
  });

  it("the turn's cancellation handle ends both requests at once with its reason, also when the fetch ignores it", async () => {
    const body = heldBody();
    const client = limitedClient(async (url) => (url.endsWith("/chat") ? new Response(body.stream) : new Promise<Response>(() => {})));
    const turn = new AbortController();
    const pieces: string[] = [];
    const chat = client.streamChat(settings, [], (p) => pieces.push(p), turn.signal).catch((e) => e);
    const evaluation = client.evaluateTurn(settings, "x", [], turn.signal).catch((e) => e);
    body.push('data: {"delta":"Partial"}\n');
    await new Promise((resolve) => setTimeout(resolve, 10));
    const reason = new Error("stopped");
    turn.abort(reason);
    expect(await chat).toBe(reason);
    expect(await evaluation).toBe(reason);
    expect(pieces).toEqual(["Partial"]);
    expect(body.probe.cancelled).toBe(true);
  });
});

describe("health check", () => {
  afterEach(() => vi.useRealTimers());

  it("goes through checking to online with the offered providers, and keeps them when a later check fails", async () => {
    const answers = [
      () => new Response(JSON.stringify({ appleAuth: true, googleAuth: 1, yandexAuth: false, version: "x" })),
      () => new Response("not json"),
      () => new Response("null"),
      () => new Response("{}", { status: 500 }),
      () => {
        throw new TypeError("fetch failed");
      },
    ];
    const { fetch, calls } = fakeFetch(() => answers[calls.length - 1]());
    const { client } = clientWith(fetch);
    const seen: string[] = [];
    client.subscribe(() => seen.push(client.getState().status));
    const offered = { apple: true, yandex: false, google: true };

    await client.check(BASE);
    expect(calls[0].url).toBe(`${BASE}/health`);
    expect(headersOf(calls[0]).has("Authorization")).toBe(false);
    expect(client.getState()).toEqual({ status: "online", providers: offered });
    for (let i = 1; i < answers.length; i++) {
      await client.check(BASE);
      expect(client.getState()).toEqual({ status: "offline", providers: offered });
    }
    expect(seen).toEqual([
      "checking",
      "online",
      ...Array(answers.length - 1)
        .fill(["checking", "offline"])
        .flat(),
    ]);
  });

  it("gives up after 5 seconds", async () => {
    vi.useFakeTimers();
    const { client } = clientWith(
      (_url, init) =>
        new Promise<Response>((_resolve, reject) => {
          init?.signal?.addEventListener("abort", () => reject(init.signal?.reason));
        }),
    );
    const done = client.check(BASE);
    await vi.advanceTimersByTimeAsync(4999);
    expect(client.getState().status).toBe("checking");
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(client.getState()).toEqual({ status: "offline", providers: { apple: false, yandex: false, google: false } });
  });
});

describe("sign-in endpoints", () => {
  const NOW = 1_700_000_000_000;

  it("builds the start URL, with the page's challenge when one is given", () => {
    expect(signInStartUrl(BASE, "yandex")).toBe(`${BASE}/auth/yandex/start`);
    const url = new URL(signInStartUrl(BASE, "google", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    expect(url.origin + url.pathname).toBe(`${BASE}/auth/google/start`);
    expect([...url.searchParams]).toEqual([
      ["code_challenge", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"],
      ["code_challenge_method", "S256"],
    ]);
  });

  it("sends the verifier beside the ticket, and a refusal keeps its code", async () => {
    const { fetch, calls } = fakeFetch(() => new Response('{"accessToken":"acc","expiresIn":60}'));
    await clientWith(fetch).client.exchangeTicket(BASE, "T-1", "the-verifier");
    expect(JSON.parse(String(calls[0].init.body))).toEqual({ ticket: "T-1", codeVerifier: "the-verifier" });

    const refusals = [
      { body: '{"error":"invalid_verifier","reason":"another application started it"}', code: "invalid_verifier" },
      { body: '{"error":"invalid_ticket"}', code: "invalid_ticket" },
      { body: '{"error":7}', code: undefined },
      { body: "Bad Request", code: undefined },
    ];
    for (const { body, code } of refusals) {
      const { client, credentials } = clientWith(fakeFetch(() => new Response(body, { status: 400 })).fetch);
      const error = await client.exchangeTicket(BASE, "T-1", "v").catch((e) => e);
      expect(error).toBeInstanceOf(ExchangeError);
      expect(error.message).toBe("exchange_failed");
      expect(error.code).toBe(code);
      expect(credentials.data.size).toBe(0);
    }
  });

  it.each([
    { expiresIn: 3600, expiresAt: NOW + 3_570_000, validAt: [NOW + 3_569_999], expiredAt: [NOW + 3_570_000] },
    { expiresIn: 30, expiresAt: NOW, validAt: [], expiredAt: [NOW] },
    { expiresIn: 10, expiresAt: NOW - 20_000, validAt: [], expiredAt: [NOW] },
  ])(
    "an exchange with expiresIn $expiresIn stores a session expiring at now + expiresIn s − 30 s",
    async ({ expiresIn, expiresAt, validAt, expiredAt }) => {
      const user = { email: "ann@example.com", id: 7 };
      const { fetch, calls } = fakeFetch(() => new Response(JSON.stringify({ accessToken: "acc", refreshToken: "ref", user, expiresIn })));
      let now = NOW;
      const { client, sessions, credentials } = clientWith(fetch, () => now);
      const session = await client.exchangeTicket(BASE, "T-1");
      expect(session).toEqual({ accessToken: "acc", refreshToken: "ref", user, expiresAt });
      expect(calls[0].url).toBe(`${BASE}/auth/exchange`);
      expect(headersOf(calls[0]).has("Authorization")).toBe(false);
      expect(JSON.parse(String(calls[0].init.body))).toEqual({ ticket: "T-1" });
      expect(JSON.parse(credentials.data.get("quelvio.auth.session") ?? "null")).toEqual(session);
      for (const t of validAt) {
        now = t;
        expect(await sessions.loadSession()).toEqual(session);
      }
      for (const t of expiredAt) {
        now = t;
        expect(await sessions.loadSession()).toBeNull();
        expect(credentials.data.has("quelvio.auth.session")).toBe(false);
      }
    },
  );

  it.each([
    { name: "a refusal", response: () => new Response('{"accessToken":"a","expiresIn":60}', { status: 400 }) },
    { name: "a body that is not JSON", response: () => new Response("<html>") },
    { name: "no access token", response: () => new Response('{"refreshToken":"r","expiresIn":60,"user":{}}') },
    { name: "an access token that is not a string", response: () => new Response('{"accessToken":12,"expiresIn":60}') },
    { name: "an empty access token", response: () => new Response('{"accessToken":"","expiresIn":60}') },
    { name: "no lifetime", response: () => new Response('{"accessToken":"a","refreshToken":"r"}') },
  ])("$name is a failed exchange and stores nothing", async ({ response }) => {
    const { client, credentials } = clientWith(fakeFetch(response).fetch);
    const error = await client.exchangeTicket(BASE, "T").catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(PracticeServiceError);
    expect(error.message).toBe("exchange_failed");
    expect(credentials.data.size).toBe(0);
  });

  it("logout posts the refresh token and completes whatever happens", async () => {
    const ok = fakeFetch(() => new Response("", { status: 500 }));
    await expect(clientWith(ok.fetch).client.logout(BASE, "ref")).resolves.toBeUndefined();
    expect(ok.calls[0].url).toBe(`${BASE}/auth/logout`);
    expect(JSON.parse(String(ok.calls[0].init.body))).toEqual({ refreshToken: "ref" });
    const broken = clientWith(async () => {
      throw new TypeError("fetch failed");
    });
    await expect(broken.client.logout(BASE, "ref")).resolves.toBeUndefined();
  });
});

describe("over a loopback connection", () => {
  let server: Server | undefined;
  afterEach(() => new Promise<void>((resolve) => (server ? server.close(() => resolve()) : resolve())));

  async function serve(handler: (res: ServerResponse) => void): Promise<string> {
    server = createServer((_req, res) => handler(res));
    await new Promise<void>((resolve) => server!.listen(0, "127.0.0.1", resolve));
    return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  }

  it("hands each piece over before the body has ended, and cancelling fails with a transport error", async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const baseUrl = await serve((res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write('data: {"delta":"first"}\n');
      void held.then(() => res.end('data: {"delta":"second"}\n'));
    });
    const client = new PracticeClient({
      fetch: (input, init) => fetch(input, init),
      currentAccessToken: async () => "t",
      saveSession: async () => {},
    });
    const pieces: string[] = [];
    let sawFirst: () => void = () => {};
    const firstArrived = new Promise<void>((resolve) => (sawFirst = resolve));
    const streaming = client.streamChat(
      { baseUrl, token: "" },
      [{ role: "user", content: "hi" }],
      (p) => {
        pieces.push(p);
        sawFirst();
      },
      new AbortController().signal,
    );
    await firstArrived;
    expect(pieces).toEqual(["first"]);
    release();
    await streaming;
    expect(pieces).toEqual(["first", "second"]);

    const cancel = new AbortController();
    // This answer never ends: only the cancellation can finish the request.
    server!.removeAllListeners("request");
    server!.on("request", (_req, res) => {
      res.writeHead(200);
      res.write('data: {"delta":"x"}\n');
    });
    const cancelled = client.streamChat({ baseUrl, token: "" }, [{ role: "user", content: "hi" }], () => cancel.abort(), cancel.signal);
    const error = await cancelled.catch((e) => e);
    expect(error).not.toBeInstanceOf(PracticeServiceError);
    expect(error).toBeInstanceOf(Error);
    server!.closeAllConnections();
  });

  it("a service that goes silent mid-reply is given up on after the limit and its connection closed", async () => {
    let closed: () => void = () => {};
    const connectionClosed = new Promise<void>((resolve) => (closed = resolve));
    const baseUrl = await serve((res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write('data: {"delta":"Hal"}\n');
      res.on("close", () => closed());
    });
    const client = new PracticeClient({
      fetch: (input, init) => fetch(input, init),
      currentAccessToken: async () => "t",
      saveSession: async () => {},
      turnTimeLimitMs: 300,
    });
    const pieces: string[] = [];
    const error = await client
      .streamChat({ baseUrl, token: "" }, [{ role: "user", content: "hi" }], (p) => pieces.push(p), new AbortController().signal)
      .catch((e) => e);
    expect(error).toBeInstanceOf(NoAnswerError);
    expect(pieces).toEqual(["Hal"]);
    await connectionClosed;
  });
});
