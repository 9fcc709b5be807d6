// A conversation on the real application: a typed turn with its streamed reply and
// its correction card, the history sidebar (restart, rename, export, delete), the
// offline banner, a turn without an access token, and the window in both appearances.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { launchApp, newHome, runEnv, waitFor, sleep, runOk } from "./harness/index.mjs";
import { spawnTracked, stopTracked } from "./harness/processes.mjs";
import { startFakeService, chatReply, evaluation } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 180_000 };
const TOKEN = "tok-conv-7d2e";

const LEARNER = "Yesterday I goed to the market and buyed a apples for my family dinner";
// The first learner message cut to 48 characters.
const TITLE = "Yesterday I goed to the market and buyed a apple…";
const REPLY_PIECES = ["That sounds ", "like a lovely ", "trip! ", "What did you cook?"];
const REPLY = REPLY_PIECES.join("");
const EVALUATION = {
  original: LEARNER,
  english: true,
  native_alternative: "Yesterday I went to the market and bought some apples for our family dinner.",
  corrected: "Yesterday I went to the market and bought apples for my family dinner",
  issues: [
    { type: "grammar", severity: "high", span: "goed", suggestion: "went", explanation: "Irregular past tense." },
    { type: "grammar", severity: "medium", span: "buyed", suggestion: "bought", explanation: "Irregular past tense." },
    { type: "vocabulary", severity: "low", span: "a apples", suggestion: "apples", explanation: "No article before a plural." },
  ],
};
const HIGHLIGHTS = [
  ["hl sev-high", "goed"],
  ["hl sev-medium", "buyed"],
  ["hl sev-low", "a apples"],
];

/** A practice service that answers the scripted turn (reply pieces 300 ms apart). */
async function practiceService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  service.respond("/chat", chatReply(REPLY_PIECES, { delayMs: 300 }));
  service.respond("/evaluate", evaluation(EVALUATION));
  return service;
}

/** A user whose credential store already holds the manual access token. */
async function userWithToken(t, options = {}) {
  const home = await newHome({ t, ...options });
  await home.secretStore("quelvio.auth.token", TOKEN);
  return home;
}

async function startApp(t, home, service) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  return app;
}

// Every state the partner's bubble goes through, recorded in the page as it changes.
const recordReplyStates = (app) =>
  app.execute(`
    window.__e2eReplyStates = [];
    new MutationObserver(() => {
      const bubble = [...document.querySelectorAll('[data-role="assistant"]')].at(-1);
      if (!bubble) return;
      const state = [bubble.textContent, bubble.querySelector(".caret") !== null];
      const last = window.__e2eReplyStates.at(-1);
      if (!last || last[0] !== state[0] || last[1] !== state[1]) window.__e2eReplyStates.push(state);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  `);

async function typeTurn(app, text) {
  await app.click("#composer-input");
  await app.type(text);
  await app.waitForPage((want) => document.getElementById("composer-input").value === want, {
    args: [text],
    what: "the typed text in the composer",
  });
  await app.key("Return");
}

const settled = (app) =>
  app.waitForPage(
    (reply) => {
      const bubbles = [...document.querySelectorAll('[data-role="assistant"]')];
      const card = document.querySelector('[data-testid="corr-card"]');
      return (
        bubbles.at(-1)?.textContent === reply &&
        !bubbles.at(-1).querySelector(".caret") &&
        card?.dataset.status === "done" &&
        document.querySelectorAll('[data-testid="history-item"]').length > 0
      );
    },
    { args: [REPLY], timeoutMs: 15_000, what: "the reply, the card and the sidebar entry" },
  );

const cardView = (app) =>
  app.execute(`
    const card = document.querySelector('[data-testid="corr-card"]');
    return card && {
      status: card.dataset.status,
      original: card.querySelector(".corr-original").textContent,
      highlights: [...card.querySelectorAll(".hl")].map((m) => [m.className, m.textContent]),
      fixes: [...card.querySelectorAll(".corr-fix")].map((f) => f.textContent),
      alternative: card.querySelector(".corr-alternative")?.textContent ?? null,
    };
  `);

const sidebar = (app) =>
  app.execute(`
    return [...document.querySelectorAll('[data-testid="history-item"]')].map((item) => ({
      title: item.querySelector(".history-title")?.textContent ?? null,
      current: item.classList.contains("current"),
    }));
  `);

test("a typed turn streams its reply, draws its correction card and is listed under its title", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await userWithToken(t);
  const app = await startApp(t, home, service);
  await recordReplyStates(app);

  await typeTurn(app, LEARNER);
  await settled(app);

  const states = await app.execute("return window.__e2eReplyStates;");
  // The pieces arrive one by one into the same bubble, with the caret until the end.
  const partial = states.filter(([text, caret]) => caret && text !== "" && text !== REPLY);
  assert.ok(partial.length >= 2, `the reply was drawn in pieces: ${JSON.stringify(states)}`);
  for (const [text] of partial) assert.ok(REPLY.startsWith(text), `a partial reply is a prefix: ${text}`);
  assert.deepEqual(states.at(-1), [REPLY, false]);

  assert.deepEqual(
    await app.execute("return [...document.querySelectorAll('[data-testid=\"bubble\"]')].map((b) => [b.dataset.role, b.textContent]);"),
    [
      ["user", LEARNER],
      ["assistant", REPLY],
    ],
  );
  assert.deepEqual(await cardView(app), {
    status: "done",
    original: LEARNER,
    highlights: HIGHLIGHTS,
    fixes: ["goed → went", "buyed → bought", "a apples → apples"],
    alternative: EVALUATION.native_alternative,
  });
  assert.deepEqual(await sidebar(app), [{ title: TITLE, current: true }]);
  assert.equal(await app.execute("return document.getElementById('composer-input').value;"), "");

  const [evaluate] = service.calls("/evaluate");
  assert.equal(evaluate.body.text, LEARNER);
  assert.equal(evaluate.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(service.calls("/chat")[0].headers.authorization, `Bearer ${TOKEN}`);

  await app.screenshot("conversation-light.png");
});

test("the window follows the dark appearance", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await userWithToken(t, { appearance: "dark" });
  const app = await startApp(t, home, service);
  await typeTurn(app, LEARNER);
  await settled(app);

  const colours = await app.execute(`
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      page: getComputedStyle(document.body).backgroundColor,
      panel: style(".corrections").backgroundColor,
      text: getComputedStyle(document.body).color,
      partner: style('[data-role="assistant"]').backgroundColor,
      high: style(".hl.sev-high").borderBottomColor,
    };
  `);
  assert.deepEqual(colours, {
    dark: true,
    page: "rgb(27, 27, 26)",
    panel: "rgb(35, 35, 33)",
    text: "rgb(240, 239, 234)",
    partner: "rgb(51, 51, 47)",
    high: "rgb(226, 75, 74)",
  });
  await app.screenshot("conversation-dark.png");
});
