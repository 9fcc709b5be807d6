// A practice service that misbehaves, and stored data of the wrong shape, on the real
// application: evaluations the card cannot show, odd stored records (read again after
// a page reload and after a real restart), a service that goes silent before or in the
// middle of a reply, and the learner's Stop. The window must keep working throughout.
import { test } from "node:test";
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import path from "node:path";
import { launchApp, newHome, sleep } from "./harness/index.mjs";
import { centre, closePlain, capture, rects, startPlain, waitForLook, xdotoolFor } from "./harness/plain.mjs";
import { startFakeService, chatReply, sse } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
const TOKEN = "tok-faults-41c9";
const LIMIT_MS = 3000;
const REPLY = "Tell me more.";

const GOOD = { original: "", english: true, native_alternative: "", corrected: "", issues: [] };
// Every malformed answer a learner met, with the problem its card names.
const MALFORMED = [
  { text: "First try", json: {}, problem: "original is not text" },
  { text: "Second try", json: null, problem: "no evaluation" },
  { text: "Third try", json: { ...GOOD, original: "Third try", issues: "abc" }, problem: "issues is not a list" },
  { text: "Fourth try", json: { ...GOOD, original: "Fourth try", issues: [null] }, problem: "no issue could be read" },
  { text: "Fifth try", json: { ...GOOD, original: { text: "Fifth try" } }, problem: "original is not text" },
];
const cardText = (problem) => `Couldn't evaluate: unreadable answer: ${problem}`;

/** A practice service whose /evaluate answers each learner text of `answers` with its malformed body. */
async function practiceService(t, answers = MALFORMED) {
  const service = await startFakeService();
  t.after(() => service.stop());
  service.respond("/chat", chatReply([REPLY]));
  service.respond("/evaluate", (request) => {
    const entry = answers.find((m) => m.text === request.body?.text);
    return { json: entry ? entry.json : { ...GOOD, original: request.body?.text ?? "" } };
  });
  return service;
}

async function userWithToken(t) {
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  return home;
}

async function startApp(t, home, service, env = {}) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url, ...env } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  return app;
}

async function typeTurn(app, text) {
  await app.click("#composer-input");
  await app.type(text);
  await app.waitForPage((want) => document.getElementById("composer-input").value === want, {
    args: [text],
    timeoutMs: 20_000 + text.length * 500,
    what: `"${text}" in the composer`,
  });
  await app.key("Return");
}

/** The thread, the cards (newest first) and the state of the window, as the page shows them. */
const view = (app) =>
  app.execute(`
    return {
      bubbles: [...document.querySelectorAll('[data-testid="bubble"]')].map((b) => b.textContent),
      streaming: document.querySelector(".caret") !== null,
      cards: [...document.querySelectorAll('[data-testid="corr-card"]')].map((c) => [c.dataset.status, c.textContent]),
      rows: [...document.querySelectorAll('[data-testid="history-item"]')].map((r) => r.dataset.id),
      notice: document.getElementById("unreadable-notice")?.querySelector("span")?.textContent ?? null,
      crashed: document.getElementById("crash") !== null,
      button: (document.getElementById("stop-button") ?? document.getElementById("send-button"))?.textContent ?? null,
    };
  `);

/** Waits until the latest turn has settled: its reply without a caret and its card no longer loading. */
const settled = (app, turns) =>
  app.waitForPage(
    (count) => {
      const bubbles = document.querySelectorAll('[data-testid="bubble"]');
      const cards = [...document.querySelectorAll('[data-testid="corr-card"]')];
      return bubbles.length === count * 2 && !document.querySelector(".caret") && cards.length === count && cards.every((card) => card.dataset.status !== "loading");
    },
    { args: [turns], timeoutMs: 20_000, what: `turn ${turns} to settle` },
  );

test("each malformed evaluation gives an error card, the window goes on, and odd stored data is left out after a reload", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await userWithToken(t);
  const app = await startApp(t, home, service);

  for (const [index, { text, problem }] of MALFORMED.entries()) {
    await typeTurn(app, text);
    await settled(app, index + 1);
    const shown = await view(app);
    assert.deepEqual(shown.cards[0], ["error", cardText(problem)], `the card of "${text}"`);
    assert.deepEqual(shown.bubbles.slice(-2), [text, REPLY]);
    assert.equal(shown.crashed, false);
  }
  // A sound answer after them is drawn as usual.
  await typeTurn(app, "Sixth try");
  await settled(app, MALFORMED.length + 1);
  assert.equal((await view(app)).cards[0][0], "done");
  const conversation = (await view(app)).rows[0];

  // Storage as an older version or a hand edit may have left it: odd index entries, and a
  // readable record that holds every malformed evaluation. The page reads it all afresh.
  const stored = {
    id: "older",
    title: "Older talk",
    createdAt: 1,
    updatedAt: 2,
    messages: MALFORMED.flatMap(({ text }, i) => [
      { id: `u${i}`, role: "user", content: text },
      { id: `a${i}`, role: "assistant", content: "Mm." },
    ]),
    evaluations: Object.fromEntries(MALFORMED.map(({ json }, i) => [`u${i}`, json])),
  };
  const { ok: before } = await app.invokeNative("store_load", {});
  const index = JSON.parse(before.entries["quelvio.conv.index"]);
  index.push(
    { id: "older", title: "Older talk", createdAt: 1, updatedAt: 2 },
    { id: "odd-title", title: { text: "?" }, createdAt: 1, updatedAt: 3 },
    { id: "odd-time", title: "Yesterday's", createdAt: 1, updatedAt: "yesterday" },
  );
  const written = await app.invokeNative("store_write", {
    ops: [
      { key: "quelvio.conv.index", value: JSON.stringify(index) },
      { key: "quelvio.conv.older", value: JSON.stringify(stored) },
    ],
  });
  assert.deepEqual(written, { ok: null });
  await app.execute("window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0);");
  await app.waitForPage(() => !window.__e2eBeforeReload && document.getElementById("composer-input") !== null, {
    timeoutMs: 20_000,
    what: "the reloaded page",
  });
  await app.waitForElement("#unreadable-notice");
  let shown = await view(app);
  assert.deepEqual(shown.rows, [conversation, "older"]);
  assert.equal(shown.notice, "⚠ 2 stored items could not be read and are not shown.");
  assert.equal(shown.crashed, false);
  await app.click("#unreadable-dismiss");
  await app.waitForPage(() => !document.getElementById("unreadable-notice"), { what: "the notice to go" });

  // The conversation of this run: failed evaluations were not stored, the sound one was.
  await app.click(`[data-testid="history-item"][data-id="${conversation}"]`);
  await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 12, { what: "the conversation" });
  assert.deepEqual(
    (await view(app)).cards.map(([status]) => status),
    ["done"],
  );

  // The older record: each stored evaluation that cannot be shown is an error card.
  await app.click('[data-testid="history-item"][data-id="older"]');
  await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 10, { what: "the older record" });
  shown = await view(app);
  assert.deepEqual(shown.cards, MALFORMED.map(({ problem }) => ["error", cardText(problem)]).reverse());

  // And the window still takes turns.
  await typeTurn(app, "Still here");
  await settled(app, MALFORMED.length + 1);
  assert.deepEqual((await view(app)).bubbles.slice(-2), ["Still here", REPLY]);
});

// ---- A real restart: plain starts keep their page storage. ----

test("a conversation whose evaluations were malformed is listed and opens after a restart", TIMEOUT, async (t) => {
  // "Start practicing" sends the first starter's text; the service answers it with "{}".
  const starter = "Hi! Could you suggest a topic and ask me a question to get us started?";
  const typed = MALFORMED.slice(2, 5);
  const service = await practiceService(t, [{ text: starter, json: {} }, ...typed]);
  const home = await userWithToken(t);
  const env = { QUELVIO_SERVICE_URL: service.url };

  // Reference: the same steps under WebDriver, measured and captured.
  const app = await startApp(t, home, service);
  const [start, composer, panes, list] = await rects(app, ["#welcome-start", "#composer-input", ".panes", ".sidebar"]);
  const away = () => xdotoolFor(home, ["mousemove", "--window", app.window, "2", "2"]);
  await away();
  const welcome = await capture(home, app.window, panes);
  await app.click("#welcome-start");
  await settled(app, 1);
  for (const [index, { text }] of typed.entries()) {
    await typeTurn(app, text);
    await settled(app, index + 2);
  }
  await away();
  await sleep(300);
  const conversation = [await capture(home, app.window, panes), await capture(home, app.window, list)];
  // Reopened, the conversation has no cards: failed evaluations are not stored.
  await app.click("#history-new");
  const [item] = await rects(app, ['[data-testid="history-item"]']);
  await app.click('[data-testid="history-item"]');
  await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 8, { what: "the reopened conversation" });
  assert.equal((await view(app)).cards.length, 0);
  await away();
  await sleep(300);
  const reopened = [await capture(home, app.window, panes), await capture(home, app.window, list)];
  await app.close();
  // The reference run's conversation is stored; the plain runs start as a new user does.
  for (const file of ["store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"]) await rm(path.join(home.dataHome, "com.quelvio.app", file), { force: true });

  // First plain run: the same four turns, by pointer and keyboard.
  let plain = await startPlain(t, home, env);
  await waitForLook(home, plain.window, [panes], [welcome], "the welcome screen of the plain start");
  const xdo = (...args) => xdotoolFor(home, args);
  let chats = service.calls("/chat").length;
  await xdo("mousemove", "--window", plain.window, ...centre(start), "click", "1");
  await service.waitForCall("/chat", { after: chats++ });
  for (const { text } of typed) {
    await xdo("mousemove", "--window", plain.window, ...centre(composer), "click", "1");
    await xdo("windowfocus", plain.window);
    await xdo("type", "--delay", "20", "--clearmodifiers", "--", text);
    await sleep(500);
    await xdo("key", "--clearmodifiers", "Return");
    await service.waitForCall("/chat", { after: chats++, timeoutMs: 20_000 });
  }
  await waitForLook(home, plain.window, [panes, list], conversation, "the four turns with their error cards", {
    before: () => xdo("mousemove", "--window", plain.window, "2", "2"),
  });
  assert.equal(await closePlain(home, plain), true, "closing the window ends the application");

  // Second plain run: the window draws, lists the conversation and opens it.
  plain = await startPlain(t, home, env);
  await waitForLook(home, plain.window, [panes, list], reopened, "the reopened conversation after the restart", {
    before: async () => {
      await xdo("mousemove", "--window", plain.window, ...centre(item), "click", "1");
      await xdo("mousemove", "--window", plain.window, "2", "2");
      await sleep(300);
    },
  });
  assert.equal(service.calls("/chat").length, chats, "reopening sends nothing");
  await closePlain(home, plain);
});

// ---- A service that stops answering. ----

/** Records in the page when the next partner bubble appears and when its caret goes. */
const recordNextTurn = (app) =>
  app.execute(`
    const before = document.querySelectorAll('[data-role="assistant"]').length;
    window.__e2eTurnStart = null;
    window.__e2eTurnEnd = null;
    window.__e2eObserver?.disconnect();
    window.__e2eObserver = new MutationObserver(() => {
      const now = performance.now();
      if (window.__e2eTurnStart === null && document.querySelectorAll('[data-role="assistant"]').length > before) {
        window.__e2eTurnStart = now;
      }
      if (window.__e2eTurnStart !== null && window.__e2eTurnEnd === null && !document.querySelector(".caret")) {
        window.__e2eTurnEnd = now;
      }
    });
    window.__e2eObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
  `);

test("a service that never answers, or goes silent mid-reply, ends the turn after the time limit; the next turn works", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await userWithToken(t);
  const app = await startApp(t, home, service, { QUELVIO_TURN_TIME_LIMIT_MS: String(LIMIT_MS) });
  assert.equal((await app.invokeNative("app_config", {})).ok.turnTimeLimitMs, LIMIT_MS);

  const cases = [
    {
      name: "no answer at all",
      chat: { hang: true },
      evaluate: { hang: true },
      reply: "⚠ connection failed",
      card: ["error", `Couldn't evaluate: no answer within ${LIMIT_MS / 1000} s`],
    },
    {
      name: "silent after the first piece",
      chat: sse([{ delta: "Let me think" }, { hang: true }]),
      evaluate: { hang: true },
      // Part of the reply arrived: it stays, without a warning, as for a cut connection.
      reply: "Let me think",
      card: ["error", `Couldn't evaluate: no answer within ${LIMIT_MS / 1000} s`],
    },
  ];
  let turns = 0;
  for (const { name, chat, evaluate, reply, card } of cases) {
    service.queue("/chat", chat, chatReply([REPLY]));
    service.queue("/evaluate", evaluate);
    await recordNextTurn(app);
    await typeTurn(app, `Hello ${++turns}`);
    await app.waitForPage(() => window.__e2eTurnEnd !== null, { timeoutMs: LIMIT_MS + 20_000, what: `the end of the turn (${name})` });
    const took = await app.execute("return window.__e2eTurnEnd - window.__e2eTurnStart;");
    t.diagnostic(`${name}: the turn ended ${Math.round(took)} ms after it started (limit ${LIMIT_MS} ms)`);
    assert.ok(took >= LIMIT_MS - 100 && took < LIMIT_MS + 5000, `${name}: the turn ended after ${Math.round(took)} ms`);
    await settled(app, turns);
    let shown = await view(app);
    assert.equal(shown.bubbles.at(-1), reply, name);
    assert.deepEqual(shown.cards[0], card, name);
    assert.equal(shown.button, "Send");

    // The next turn goes through as usual.
    await typeTurn(app, `Again ${++turns}`);
    await settled(app, turns);
    shown = await view(app);
    assert.equal(shown.bubbles.at(-1), REPLY, `${name}: the next turn`);
    assert.equal(shown.cards[0][0], "done");
  }
});

test("Stop during a reply keeps what arrived and gives Send back; the next turn works", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await userWithToken(t);
  const app = await startApp(t, home, service);

  const pieces = ["Once ", "upon ", "a ", "time ", "there ", "was ", "a ", "very ", "long ", "reply."];
  service.queue("/chat", chatReply(pieces, { delayMs: 700 }), chatReply([REPLY]));
  service.queue("/evaluate", { hang: true });
  await typeTurn(app, "Tell me a story");
  await app.waitForPage(() => document.querySelector('[data-role="assistant"]')?.textContent.startsWith("Once upon"), {
    timeoutMs: 15_000,
    what: "the reply to start",
  });
  assert.equal(await app.text("#stop-button"), "Stop");
  await app.click("#stop-button");
  await settled(app, 1);
  const shown = await view(app);
  const kept = shown.bubbles[1];
  assert.ok(kept.startsWith("Once upon") && pieces.join("").startsWith(kept) && kept !== pieces.join(""), `kept: ${kept}`);
  assert.deepEqual(shown.cards[0], ["error", "Couldn't evaluate: stopped"]);
  assert.equal(shown.button, "Send");
  // Nothing more arrives once stopped.
  await sleep(1500);
  assert.equal((await view(app)).bubbles[1], kept);

  await typeTurn(app, "A short one");
  await settled(app, 2);
  assert.deepEqual((await view(app)).bubbles.slice(-2), ["A short one", REPLY]);
});
