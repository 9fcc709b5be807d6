// The application against the real quelvio-service (signed in with an access token of
// the service's tokens file): typed turns with their streamed replies and correction
// cards, with the model behind an OpenAI-compatible server and with the model inside
// the service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { launchApp, newHome, recordReplyStates, repoRoot, runOk } from "./harness/index.mjs";
import { startService, waitReady, SERVICE_BINARY } from "../service/harness.mjs";
import { startFakeOpenAi, streamText } from "../fixtures/fake-openai.mjs";

const TIMEOUT = { timeout: 600_000 };
const TOKEN = "tok-e2e-service-5b8f1c";
// The tiny model's answers run to their token limit; on a busy machine a turn can outlast
// the page's 45 s limit on its requests, which is not what is tested here.
const SLOW_MACHINE = { QUELVIO_TURN_TIME_LIMIT_MS: "240000" };

/** A service in `tokens` mode that accepts TOKEN, its files kept in the user's home. */
async function startTokensService(t, home, args) {
  assert.ok(existsSync(SERVICE_BINARY), `${SERVICE_BINARY} is missing: build it first (scripts/build.sh)`);
  const tokens = path.join(home.path, "tokens.txt");
  await writeFile(tokens, `${createHash("sha256").update(TOKEN).digest("hex")}  e2e\n`, { mode: 0o600 });
  // HOME inside the run's root: a run killed hard still ends the service with the rest.
  const service = await startService({
    args: [...args, "--auth", "tokens", "--tokens-file", tokens],
    env: { HOME: home.path, GGML_NO_BACKTRACE: "1" },
  });
  t.after(() => service.stop());
  await waitReady(service.url, 120_000);
  return service;
}

async function startApp(t, home, service) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url, ...SLOW_MACHINE } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  return app;
}

async function typeInto(app, id, text) {
  await app.type(text);
  await app.waitForPage((field, want) => document.getElementById(field).value === want, {
    args: [id, text],
    // Keys reach a busy machine's page slowly: wait for all of them.
    timeoutMs: 20_000 + text.length * 500,
    what: `"${text}" in #${id}`,
  });
}

async function sendTurn(app, text) {
  await app.click("#composer-input");
  await typeInto(app, "composer-input", text);
  await app.key("Return");
}

/** Waits until turn number `turn` has settled: its reply ended, Send is back and its card left "Checking…". */
const turnSettled = (app, turn, timeoutMs) =>
  app.waitForPage(
    (turn) => {
      const bubbles = [...document.querySelectorAll('[data-testid="bubble"]')];
      const learner = bubbles.filter((b) => b.dataset.role === "user").at(-1);
      const reply = bubbles.at(-1);
      const card = learner && document.querySelector(`[data-testid="corr-card"][data-message-id="${learner.dataset.id}"]`);
      return (
        bubbles.length === 2 * turn &&
        reply?.dataset.role === "assistant" &&
        !reply.querySelector(".caret") &&
        document.getElementById("send-button")?.textContent === "Send" &&
        card &&
        card.dataset.status !== "loading"
      );
    },
    { args: [turn], timeoutMs, what: `turn ${turn}'s reply to end and its correction card to leave Checking…` },
  );

/** The thread's bubbles and each learner turn's card, as the learner sees them. */
const conversationView = (app) =>
  app.execute(`
    const bubbles = [...document.querySelectorAll('[data-testid="bubble"]')];
    return {
      bubbles: bubbles.map((b) => [b.dataset.role, b.textContent]),
      cards: bubbles.filter((b) => b.dataset.role === "user").map((b) => {
        const card = document.querySelector('[data-testid="corr-card"][data-message-id="' + b.dataset.id + '"]');
        return card && {
          status: card.dataset.status,
          original: card.querySelector(".corr-original")?.textContent ?? null,
          highlights: [...card.querySelectorAll(".hl")].map((m) => [m.className, m.textContent]),
          fixes: [...card.querySelectorAll(".corr-fix")].map((f) => f.textContent),
          natural: card.querySelector(".corr-natural")?.textContent ?? null,
          alternative: card.querySelector(".corr-alternative")?.textContent ?? null,
          error: card.querySelector(".corr-error")?.textContent ?? null,
        };
      }),
    };
  `);

// Writes cut at every event boundary, so each upstream piece arrives on its own.
function pacedReply(pieces, pauseMs) {
  const response = { deltas: pieces, pauseMs };
  const text = streamText(response);
  response.splitAt = [];
  for (let at = text.indexOf("\n\n"); at !== -1; at = text.indexOf("\n\n", at + 2)) {
    response.splitAt.push(Buffer.byteLength(text.slice(0, at + 2), "utf8"));
  }
  return response;
}

const FIRST = "Yesterday I goed to the market";
const SECOND = "We bought some apples and bread";
const FIRST_REPLY = ["That sounds ", "like a busy ", "morning! ", "What did you buy?"];
const SECOND_REPLY = ["Apples and bread ", "make a nice ", "breakfast."];
const userTexts = (request) => request.body.messages.filter((m) => m.role === "user").map((m) => m.content);

test("a conversation with the model behind an OpenAI-compatible server: replies stream, cards show the repaired highlights, the second turn carries the first", TIMEOUT, async (t) => {
  const upstream = await startFakeOpenAi();
  t.after(() => upstream.stop());
  upstream.respond((request) => {
    const turn = userTexts(request).at(-1);
    if (request.body.stream) return pacedReply(turn === SECOND ? SECOND_REPLY : FIRST_REPLY, 300);
    if (turn.endsWith(SECOND)) {
      const natural = { original: SECOND, english: true, native_alternative: SECOND, corrected: SECOND, issues: [] };
      return { content: JSON.stringify(natural) };
    }
    // The model copied the turn and its span in other case, and named a span that is not
    // in the turn at all: the service gives back the learner's own words, or drops the issue.
    return {
      content: JSON.stringify({
        original: FIRST.toLowerCase(),
        english: true,
        native_alternative: "Yesterday I went to the market.",
        corrected: "Yesterday I went to the market",
        issues: [
          { type: "grammar", severity: "high", span: "i GOED", suggestion: "I went", explanation: "Past of go." },
          { type: "vocabulary", severity: "low", span: "supermarket", suggestion: "shop", explanation: "Not there." },
        ],
      }),
    };
  });

  const home = await newHome({ t });
  const service = await startTokensService(t, home, ["--backend", "openai", "--openai-url", upstream.url, "--openai-model", "fake-model", "--upstream-timeout", "20"]);
  const app = await startApp(t, home, service);
  await recordReplyStates(app);

  // Without a token the turn opens the sign-in dialog; the service offers no provider,
  // so the dialog asks for the access token and has the focus in its field.
  await sendTurn(app, FIRST);
  await app.waitForPage(() => document.activeElement?.id === "signin-token", {
    timeoutMs: 15_000,
    what: "the focus in the access token field",
  });
  assert.equal(await app.execute("return document.querySelectorAll('#dialog-signin .provider-btn').length;"), 0);
  assert.equal(upstream.calls().length, 0, "nothing reached the model before the sign-in");
  await typeInto(app, "signin-token", TOKEN);
  await app.click("#dialog-signin .modal-close");
  await app.waitForPage(() => !document.getElementById("dialog-signin"), { what: "the dialog to close" });
  await app.click("#composer-input");
  await app.key("Return");
  await turnSettled(app, 1, 60_000);

  const states = await app.execute("return window.__e2eReplyStates;");
  const reply = FIRST_REPLY.join("");
  const partial = states.filter(([text, caret]) => caret && text !== "" && text !== reply);
  assert.ok(partial.length >= 2, `the reply was drawn in pieces: ${JSON.stringify(states)}`);
  for (const [text] of partial) assert.ok(reply.startsWith(text), `a partial reply is a prefix: ${text}`);

  let view = await conversationView(app);
  assert.deepEqual(view.bubbles, [
    ["user", FIRST],
    ["assistant", reply],
  ]);
  assert.deepEqual(view.cards, [
    {
      status: "done",
      original: FIRST,
      highlights: [["hl sev-high", "I goed"]],
      fixes: ["I goed → I went"],
      natural: null,
      alternative: "Yesterday I went to the market.",
      error: null,
    },
  ]);

  await sendTurn(app, SECOND);
  await turnSettled(app, 2, 60_000);
  view = await conversationView(app);
  assert.deepEqual(view.bubbles.slice(2), [
    ["user", SECOND],
    ["assistant", SECOND_REPLY.join("")],
  ]);
  assert.equal(view.cards[1].status, "done");
  assert.equal(view.cards[1].natural, "Sounds natural.");

  // What reached the model: the second reply was asked with the whole conversation, and
  // the second evaluation saw the first turn and its reply as context.
  const calls = upstream.calls();
  const chats = calls.filter((c) => c.body.stream);
  const evaluations = calls.filter((c) => !c.body.stream);
  assert.equal(chats.length, 2);
  assert.equal(evaluations.length, 2);
  for (const call of calls) assert.equal(call.body.model, "fake-model");
  assert.deepEqual(
    chats[1].body.messages.filter((m) => m.role !== "system"),
    [
      { role: "user", content: FIRST },
      { role: "assistant", content: reply },
      { role: "user", content: SECOND },
    ],
  );
  const checked = userTexts(evaluations[1]).join("\n");
  assert.ok(checked.includes(FIRST) && checked.includes(reply), `the first turn is context: ${checked}`);
  assert.ok(checked.endsWith(SECOND), `the checked turn is the second: ${checked}`);
  assert.ok(!userTexts(evaluations[0]).join("\n").includes(reply), "the first evaluation had no earlier turns");
});

test("a turn with the model inside the service: the reply streams to its end and the card is drawn", TIMEOUT, async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "quelvio-e2e-model-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const model = path.join(dir, "tiny.gguf");
  const gguf = path.join(repoRoot, "third_party/llama/src/gguf-py");
  await runOk("/usr/bin/python3", [path.join(repoRoot, "tests/fixtures/make_tiny_gguf.py"), model], {
    env: { ...process.env, PYTHONPATH: gguf },
    timeoutMs: 60_000,
  });

  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  const service = await startTokensService(t, home, ["--backend", "llama", "--model", model, "--threads", "1", "--context", "2048", "--parallel", "2"]);
  const app = await startApp(t, home, service);
  await recordReplyStates(app);

  const learner = "I goed to school yesterday";
  await sendTurn(app, learner);
  await turnSettled(app, 1, 240_000);

  const states = await app.execute("return window.__e2eReplyStates;");
  const partial = states.filter(([text, caret]) => caret && text !== "");
  assert.ok(partial.length >= 2, `the reply streamed: ${JSON.stringify(states.slice(0, 5))}`);
  const view = await conversationView(app);
  assert.equal(view.bubbles.length, 2);
  assert.deepEqual(view.bubbles[0], ["user", learner]);
  assert.ok(view.bubbles[1][1].trim().length > 0, "the reply has text");
  assert.equal(states.at(-1)[0], view.bubbles[1][1], "the last state drawn is the whole reply");

  // Gibberish, but an evaluation of this turn: only the learner's words are highlighted.
  const [card] = view.cards;
  assert.equal(card.status, "done", `card: ${JSON.stringify(card)}`);
  assert.equal(card.original, learner);
  for (const [, words] of card.highlights) assert.ok(learner.includes(words), `highlight ${JSON.stringify(words)}`);
  assert.match(service.stderr(), /POST \/chat 200/);
  assert.match(service.stderr(), /POST \/evaluate 200/);
});
