// quelvio-service with `--backend openai` against a fake chat-completions server: what the
// application gets when the model runs behind an OpenAI-compatible endpoint.
//
//   node --test tests/service/openai.test.mjs      (needs build/quelvio-service)

import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { startService, waitReady, readSse, TEST_TOKEN } from "./harness.mjs";
import { startFakeOpenAi, streamText } from "../fixtures/fake-openai.mjs";

const KEY = "sk-test-4f1c2b9e7d0a6c35";
// The limit counts from one piece of text to the next. The shared service's is long, as
// "every byte its own write" below can take seconds per piece on a loaded machine; the
// test of the limit itself starts a service of its own with a short one.
const UPSTREAM_TIMEOUT_S = 2;

let upstream;
let service;

function openaiArgs(url, ...more) {
  return ["--backend", "openai", "--openai-url", url, "--openai-model", "fake-model", ...more];
}

before(async () => {
  upstream = await startFakeOpenAi({ pauseMs: 1 });
  service = await startService({
    args: openaiArgs(upstream.url, "--upstream-timeout", "30"),
    env: { QUELVIO_OPENAI_KEY: KEY },
  });
  await waitReady(service.url);
});

after(async () => {
  await service?.stop();
  await upstream?.stop();
});

beforeEach(() => upstream.reset());

const headers = { authorization: `Bearer ${TEST_TOKEN}`, "content-type": "application/json" };

function chat(messages, { url = service.url, signal } = {}) {
  return fetch(`${url}/chat`, { method: "POST", headers, body: JSON.stringify({ messages }), signal });
}

function evaluate(text, context = []) {
  return fetch(`${service.url}/evaluate`, { method: "POST", headers, body: JSON.stringify({ text, context }) });
}

const errorEvents = (events) => events.filter((e) => e.event === "error").map((e) => JSON.parse(e.data));
const deltas = (events) => events.filter((e) => e.event === "message" && e.data !== "[DONE]").map((e) => JSON.parse(e.data).delta);

async function waitFor(check, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const value = check();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Multi-byte characters of every length, JSON escapes, and a piece that is only a space.
const PIECES = ["Caf\u00e9", " \u2615", " ", "\ud83d\ude00!", ' "quoted"\n', "back\\slash", " \u65e5\u672c\u8a9e", "\u00bfqu\u00e9?"];

test("reply pieces cut anywhere by the upstream arrive byte-exact, and the stream ends with [DONE]", async () => {
  const bytes = Buffer.from(streamText({ deltas: PIECES }), "utf8");
  const secondData = bytes.indexOf("data:", bytes.indexOf("data:") + 1);
  const emoji = bytes.indexOf(Buffer.from("\ud83d\ude00", "utf8"));
  const cuttings = [
    { name: "every byte its own write", splitSeed: 1, splitGap: 1 },
    { name: "odd cuts", splitSeed: 7, splitGap: 9 },
    { name: "one cut inside the second 'data:' and one inside the emoji", splitAt: [secondData + 3, emoji + 2] },
    { name: "no role-only first chunk", role: false, splitSeed: 3 },
    { name: "keep-alive comments between chunks", comments: true, splitSeed: 5 },
  ];
  for (const cutting of cuttings) {
    upstream.reset();
    upstream.queue({ deltas: PIECES, ...cutting });
    const conversation = [
      { role: "user", content: "Hello!" },
      { role: "assistant", content: "Hi, how are you?" },
      { role: "user", content: "Fine, thanks \u2615" },
    ];
    const response = await chat(conversation);
    assert.equal(response.status, 200, cutting.name);
    assert.match(response.headers.get("content-type"), /^text\/event-stream/);
    const { raw, events } = await readSse(response);
    assert.deepEqual(errorEvents(events), [], cutting.name);
    const received = deltas(events);
    assert.equal(received.join(""), PIECES.join(""), cutting.name);
    assert.ok(
      received.every((piece) => piece.length > 0),
      `${cutting.name}: an empty delta was sent`,
    );
    assert.ok(raw.endsWith("data: [DONE]\n\n"), `${cutting.name}: ${JSON.stringify(raw.slice(-40))}`);

    const [call] = upstream.calls();
    assert.equal(call.path, "/v1/chat/completions");
    assert.equal(call.body.stream, true);
    assert.equal(call.body.model, "fake-model");
    assert.ok(Number.isInteger(call.body.max_tokens) && call.body.max_tokens > 0);
    assert.equal(call.body.messages[0].role, "system", "the default partner prompt goes first");
    assert.deepEqual(call.body.messages.slice(1), conversation);
  }
});

test("an upstream failure becomes an error event carrying the upstream's reason", async () => {
  const cases = [
    {
      name: "500 with a JSON error",
      response: { status: 500, error: "model crashed" },
      pieces: [],
      reason: /500: model crashed/,
    },
    {
      name: "503 with a plain body",
      response: { status: 503, body: "Service Unavailable" },
      pieces: [],
      reason: /503: Service Unavailable/,
    },
    {
      name: "an error object after two pieces",
      response: { deltas: ["One", " two"], streamError: "out of memory" },
      pieces: ["One", " two"],
      reason: /out of memory/,
    },
  ];
  for (const c of cases) {
    upstream.queue(c.response);
    const response = await chat([{ role: "user", content: "Hi" }]);
    assert.equal(response.status, 200, c.name);
    const { events } = await readSse(response);
    assert.deepEqual(deltas(events), c.pieces, c.name);
    const errors = errorEvents(events);
    assert.equal(errors.length, 1, c.name);
    assert.match(errors[0].reason, c.reason, c.name);
    assert.ok(!events.some((e) => e.data === "[DONE]"), `${c.name}: [DONE] after an error`);
  }
});

test("an upstream that never answers, or stops mid-stream, ends in an error after the service's own limit", async (t) => {
  const limited = await startService({
    args: openaiArgs(upstream.url, "--upstream-timeout", String(UPSTREAM_TIMEOUT_S)),
  });
  t.after(() => limited.stop());
  const cases = [
    { name: "no answer at all", response: { hang: true }, pieces: [] },
    { name: "silent after two pieces", response: { deltas: ["a", "b", "c"], stallAfter: 2 }, pieces: ["a", "b"] },
  ];
  for (const c of cases) {
    upstream.queue(c.response);
    const started = Date.now();
    const { events } = await readSse(await chat([{ role: "user", content: "Hi" }], { url: limited.url }));
    const elapsed = Date.now() - started;
    assert.deepEqual(deltas(events), c.pieces, c.name);
    const errors = errorEvents(events);
    assert.equal(errors.length, 1, c.name);
    assert.match(errors[0].reason, new RegExp(`did not answer within ${UPSTREAM_TIMEOUT_S} s`), c.name);
    // It waited for the limit, and not for some other limit far beyond it.
    assert.ok(elapsed >= UPSTREAM_TIMEOUT_S * 1000 - 100 && elapsed < UPSTREAM_TIMEOUT_S * 1000 + 5000, `${c.name}: ${elapsed} ms`);
  }
});

test("a client that goes away ends the request to the upstream", async () => {
  const long = Array.from({ length: 400 }, (_, i) => `piece ${i} `);
  upstream.queue({ deltas: long, splitSeed: 11, splitGap: 40, pauseMs: 20 });
  const controller = new AbortController();
  const response = await chat([{ role: "user", content: "Tell me a long story" }], { signal: controller.signal });
  const reader = response.body.getReader();
  await reader.read();
  const abortedAt = Date.now();
  controller.abort();
  const call = await waitFor(() => upstream.calls().find((c) => c.abortedAt), "the upstream request to be dropped");
  // The whole reply would take about 8 s of writes.
  assert.ok(call.abortedAt - abortedAt < 3000, `dropped ${call.abortedAt - abortedAt} ms after the client left`);
});

test("the key reaches the upstream as a bearer header, and never the log or a client", async () => {
  upstream.queue({ deltas: ["ok"] }, { status: 401, error: `Incorrect API key provided: ${KEY}.` });
  await readSse(await chat([{ role: "user", content: "Hi" }]));
  const { events } = await readSse(await chat([{ role: "user", content: "Hi again" }]));
  for (const call of upstream.calls()) assert.equal(call.headers.authorization, `Bearer ${KEY}`);
  const [error] = errorEvents(events);
  assert.match(error.reason, /401: Incorrect API key provided/);
  assert.ok(!JSON.stringify(events).includes(KEY), "the key was sent to the client");
  assert.ok(!service.stderr().includes(KEY), "the key was logged");
});

test("an evaluation's spans are repaired to pieces of the original, or dropped", async () => {
  const text = "Yesterday I  goes to the   market and buyed two apple.";
  upstream.queue({
    content: JSON.stringify({
      original: text,
      english: true,
      native_alternative: "Yesterday I went to the market and bought two apples.",
      corrected: "Yesterday I went to the market and bought two apples.",
      issues: [
        { type: "grammar", severity: "high", span: "i goes", suggestion: "I went", explanation: "Past tense." },
        { type: "naturalness", severity: "low", span: "the market", suggestion: "the market", explanation: "Spacing." },
        {
          type: "vocabulary",
          severity: "medium",
          span: "bananas",
          suggestion: "apples",
          explanation: "Not in the text.",
        },
        { type: "grammar", severity: "medium", span: "buyed", suggestion: "bought", explanation: "Irregular verb." },
        { type: "grammar", severity: "low", span: "two apple", suggestion: "two apples", explanation: "Plural." },
      ],
    }),
  });
  const response = await evaluate(`  ${text} `, [{ role: "assistant", content: "What did you do yesterday?" }]);
  assert.equal(response.status, 200);
  const evaluation = await response.json();
  assert.equal(evaluation.original, text);
  assert.deepEqual(
    evaluation.issues.map((issue) => issue.span),
    ["I  goes", "the   market", "buyed", "two apple"],
  );
  for (const issue of evaluation.issues) assert.ok(evaluation.original.includes(issue.span), issue.span);

  const [call] = upstream.calls();
  assert.equal(call.body.stream, false);
  assert.equal(call.body.response_format.type, "json_schema");
  assert.equal(call.body.response_format.json_schema.name, "evaluation");
  assert.equal(call.body.response_format.json_schema.strict, true);
});

// Runs last among the evaluations: the service remembers the weaker format from here on.
test("a server that refuses the schema is asked for a JSON object instead, and the service remembers", async () => {
  upstream.refuseFormats("json_schema");
  for (const text of ["I has a cat.", "She go home."]) {
    const response = await evaluate(text);
    assert.equal(response.status, 200, text);
    assert.equal((await response.json()).original, text);
  }
  assert.deepEqual(
    upstream.calls().map((call) => [call.body.response_format?.type ?? "none", call.body.stream]),
    [
      ["json_schema", false],
      ["json_object", false],
      ["json_object", false],
    ],
  );
});

test("health tells the backend and model, and counts what was generated", async () => {
  const before = await (await fetch(`${service.url}/health`)).json();
  assert.equal(before.backend, "openai");
  assert.equal(before.model, "fake-model");
  assert.equal(before.state, "ready");
  assert.equal(before.ready, true);
  upstream.queue({ deltas: ["a", "b", "c"] });
  await readSse(await chat([{ role: "user", content: "Hi" }]));
  const afterwards = await (await fetch(`${service.url}/health`)).json();
  assert.equal(afterwards.tokensGenerated - before.tokensGenerated, 3);
  assert.equal(afterwards.active, 0);
});

test("a long conversation is cut to the assumed context: the prompt and the newest turns go", async (t) => {
  const small = await startService({ args: openaiArgs(upstream.url, "--context", "1536") });
  t.after(() => small.stop());
  // Each turn is about 100 tokens; 20 of them cannot fit in 1536 minus the reply's 512.
  const conversation = Array.from({ length: 20 }, (_, i) => ({
    role: i % 2 ? "assistant" : "user",
    content: `turn ${String(i).padStart(2, "0")} ` + "word ".repeat(78),
  }));
  upstream.queue({ deltas: ["ok"] });
  const { events } = await readSse(await chat(conversation, { url: small.url }));
  assert.deepEqual(deltas(events), ["ok"]);
  const sent = upstream.calls()[0].body.messages;
  assert.equal(sent[0].role, "system");
  const kept = sent.slice(1);
  assert.ok(kept.length >= 2 && kept.length < conversation.length, `kept ${kept.length}`);
  assert.deepEqual(kept, conversation.slice(conversation.length - kept.length), "the newest turns, in order");

  // Refused before any stream, with the status the README gives.
  upstream.reset();
  const tooLong = await chat([{ role: "user", content: "word ".repeat(1000) }], { url: small.url });
  assert.equal(tooLong.status, 413);
  assert.equal((await tooLong.json()).error, "context_overflow");
  assert.equal(upstream.calls().length, 0, "nothing is sent that cannot fit");
});

// An upstream that answers 200 and then sends only bytes that carry no text (keep-alive
// comments, role-only chunks, JSON whitespace) must not hold a request open: the idle limit
// counts from one piece of text to the next, and the whole reply has a limit of its own.
// Each limit is tested on a service where the other one is far away, so that a slow
// machine cannot make one limit come before the other.
const DRIP_MS = 60000;
// Ended well before the fake would have stopped dripping on its own.
const endedEarly = (started, what) => assert.ok(Date.now() - started < DRIP_MS / 2, `${what}: took ${Date.now() - started} ms`);

test("bytes without text keep neither a reply nor an evaluation alive", async (t) => {
  const limited = await startService({
    args: openaiArgs(upstream.url, "--upstream-timeout", "2", "--upstream-total-timeout", String(DRIP_MS / 1000)),
  });
  t.after(() => limited.stop());

  const roleOnly = `data: ${JSON.stringify({ choices: [{ index: 0, delta: { role: "assistant" } }] })}\n\n`;
  const streams = [
    { name: "comments from the start", response: { deltas: [], stallAfter: 0, drip: ": ping\n\n" }, pieces: [] },
    { name: "comments after two pieces", response: { deltas: ["a", "b", "c"], stallAfter: 2, drip: ": ping\n\n" }, pieces: ["a", "b"] },
    { name: "role-only chunks", response: { deltas: ["a"], stallAfter: 1, drip: roleOnly }, pieces: ["a"] },
  ];
  for (const c of streams) {
    upstream.queue({ ...c.response, dripMs: 500, dripForMs: DRIP_MS });
    const started = Date.now();
    const { events } = await readSse(await chat([{ role: "user", content: "Hi" }], { url: limited.url }));
    endedEarly(started, c.name);
    assert.deepEqual(deltas(events), c.pieces, c.name);
    const errors = errorEvents(events);
    assert.equal(errors.length, 1, c.name);
    assert.equal(errors[0].error, "timeout", c.name);
    assert.match(errors[0].reason, /did not answer within 2 s/, c.name);
  }

  // An evaluation is one piece: whitespace before the JSON is no progress.
  upstream.queue({ content: "{}", drip: " ", dripMs: 500, dripForMs: DRIP_MS });
  const started = Date.now();
  const evaluation = await fetch(`${limited.url}/evaluate`, {
    method: "POST",
    headers,
    body: JSON.stringify({ text: "I has a cat.", context: [] }),
  });
  endedEarly(started, "evaluation");
  assert.equal(evaluation.status, 504);
  const refused = await evaluation.json();
  assert.equal(refused.error, "timeout");
  assert.match(refused.reason, /did not answer within 2 s/);
});

test("a reply or an evaluation that keeps making progress still ends at the total limit", async (t) => {
  const limited = await startService({
    args: openaiArgs(upstream.url, "--upstream-timeout", "20", "--upstream-total-timeout", "4"),
  });
  t.after(() => limited.stop());

  // A piece every 200 ms for a minute.
  const endless = { deltas: Array.from({ length: 300 }, (_, i) => `w${i} `), role: false, pauseMs: 200 };
  endless.splitAt = [...streamText(endless).matchAll(/data: /g)].map((match) => match.index).filter((at) => at > 0);
  upstream.queue(endless);
  let started = Date.now();
  const { events } = await readSse(await chat([{ role: "user", content: "Hi" }], { url: limited.url }));
  endedEarly(started, "endless reply");
  const received = deltas(events);
  assert.ok(received.length >= 1 && received.length < 300, `${received.length} pieces`);
  const [error] = errorEvents(events);
  assert.equal(error?.error, "timeout");
  assert.match(error.reason, /did not finish within 4 s/);

  // Stepping down the evaluation's format shares the one limit: three attempts of 2 s each
  // do not fit in 4 s.
  const refusal = { delayMs: 2000, status: 400, error: "response_format is not supported" };
  upstream.queue(refusal, refusal, {
    delayMs: 2000,
    content: JSON.stringify({ original: "x", english: true, native_alternative: "", corrected: "", issues: [] }),
  });
  started = Date.now();
  const stepped = await fetch(`${limited.url}/evaluate`, {
    method: "POST",
    headers,
    body: JSON.stringify({ text: "x", context: [] }),
  });
  endedEarly(started, "stepped-down evaluation");
  assert.equal(stepped.status, 504);
  const late = await stepped.json();
  assert.equal(late.error, "timeout");
  assert.match(late.reason, /did not finish within 4 s/);
});
