// A conversation on the real application: a typed turn with its streamed reply and
// its correction card, the history sidebar (restart, rename, export, delete), the
// offline banner, a turn without an access token, and the window in both appearances.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile, readdir, rm } from "node:fs/promises";
import path from "node:path";
import { launchApp, newHome, recordReplyStates, waitFor, sleep } from "./harness/index.mjs";
import { capture, centre, closePlain, rects, startPlain, waitForLook, xdotoolFor } from "./harness/plain.mjs";
import { startFakeService, chatReply, evaluation } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 180_000 };
const TOKEN = "tok-conv-7d2e";

// Short, so that typing it stays quick on a busy machine; the title is the whole text.
const LEARNER = "I goed to the market and buyed a apples";
// The first starter's text cut to 48 characters.
const STARTER_TITLE = "Hi! Could you suggest a topic and ask me a quest…";
const REPLY_PIECES = ["That sounds ", "like a lovely ", "trip! ", "What did you cook?"];
const REPLY = REPLY_PIECES.join("");
const EVALUATION = {
  original: LEARNER,
  english: true,
  native_alternative: "I went to the market and bought some apples.",
  corrected: "I went to the market and bought apples",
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

async function typeTurn(app, text) {
  await app.click("#composer-input");
  await app.type(text);
  await app
    .waitForPage((want) => document.getElementById("composer-input").value === want, {
      args: [text],
      // Keys reach a busy machine's page slowly: wait for all of them, however long.
      timeoutMs: 20_000 + text.length * 500,
      what: "the typed text in the composer",
    })
    .catch(async (error) => {
      const seen = await app.execute("return [document.getElementById('composer-input').value, document.activeElement?.id, document.activeElement?.tagName];");
      throw new Error(`${error.message}; the page holds ${JSON.stringify(seen)}`);
    });
  await app.key("Return");
}

const settled = (app) =>
  app.waitForPage(
    (reply) => {
      const bubbles = [...document.querySelectorAll('[data-role="assistant"]')];
      const card = document.querySelector('[data-testid="corr-card"]');
      return (
        bubbles.at(-1)?.textContent === reply && !bubbles.at(-1).querySelector(".caret") && card?.dataset.status === "done" && document.querySelectorAll('[data-testid="history-item"]').length > 0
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

  assert.deepEqual(await app.execute("return [...document.querySelectorAll('[data-testid=\"bubble\"]')].map((b) => [b.dataset.role, b.textContent]);"), [
    ["user", LEARNER],
    ["assistant", REPLY],
  ]);
  assert.deepEqual(await cardView(app), {
    status: "done",
    original: LEARNER,
    highlights: HIGHLIGHTS,
    fixes: ["goed → went", "buyed → bought", "a apples → apples"],
    alternative: EVALUATION.native_alternative,
  });
  assert.deepEqual(await sidebar(app), [{ title: LEARNER, current: true }]);
  assert.equal(await app.execute("return document.getElementById('composer-input').value;"), "");

  const [evaluate] = service.calls("/evaluate");
  assert.equal(evaluate.body.text, LEARNER);
  assert.equal(evaluate.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(service.calls("/chat")[0].headers.authorization, `Bearer ${TOKEN}`);

  await app.screenshot("conversation-light.png");
});

test("the window follows the dark appearance", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const starter = "Hi! Could you suggest a topic and ask me a question to get us started?";
  service.respond(
    "/evaluate",
    evaluation({
      original: starter,
      native_alternative: "Hi! Could you suggest a topic and ask me something to get us going?",
      issues: [{ type: "naturalness", severity: "low", span: "get us started", suggestion: "get us going", explanation: "Sounds more casual." }],
    }),
  );
  const home = await userWithToken(t, { appearance: "dark" });
  const app = await startApp(t, home, service);
  await app.click("#welcome-start");
  await settled(app);
  assert.deepEqual((await cardView(app)).highlights, [["hl sev-low", "get us started"]]);

  assert.deepEqual(await sidebar(app), [{ title: STARTER_TITLE, current: true }]);
  const colours = await app.execute(`
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      page: getComputedStyle(document.body).backgroundColor,
      panel: style(".corrections").backgroundColor,
      text: getComputedStyle(document.body).color,
      partner: style('[data-role="assistant"]').backgroundColor,
      low: style(".hl.sev-low").borderBottomColor,
    };
  `);
  assert.deepEqual(colours, {
    dark: true,
    page: "rgb(27, 27, 26)",
    panel: "rgb(35, 35, 33)",
    text: "rgb(240, 239, 234)",
    partner: "rgb(51, 51, 47)",
    low: "rgb(107, 107, 102)",
  });
  await app.screenshot("conversation-dark.png");
});

// ---- Restart: a normal run (not under automation) keeps its page storage. ----
// Under WebDriver the page's storage is transient, so the runs that store and reopen a
// conversation are plain starts, driven by the real pointer and keyboard and read back
// from the screen. A run under WebDriver first measures where things are and how the
// settled conversation looks, so the plain runs can be compared with it.

test("a stored conversation is listed after a restart and opens with its correction card", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await userWithToken(t);

  // Reference: the same steps under WebDriver, measured and captured.
  const app = await startApp(t, home, service);
  const [start, panes, list] = await rects(app, ["#welcome-start", ".panes", ".sidebar"]);
  await xdotoolFor(home, ["mousemove", "--window", app.window, "2", "2"]);
  const welcome = await capture(home, app.window, panes);
  await app.click("#welcome-start");
  await settled(app);
  const [item] = await rects(app, ['[data-testid="history-item"]']);
  await xdotoolFor(home, ["mousemove", "--window", app.window, "2", "2"]);
  await sleep(300);
  const conversation = [await capture(home, app.window, panes), await capture(home, app.window, list)];
  await app.close();
  // The reference run's conversation is stored; the plain runs start as a new user does.
  for (const file of ["store.sqlite3", "store.sqlite3-wal", "store.sqlite3-shm"]) await rm(path.join(home.dataHome, "com.quelvio.app", file), { force: true });

  // First plain run: the welcome screen's main button starts the conversation.
  let plain = await startPlain(t, home, { QUELVIO_SERVICE_URL: service.url });
  await waitForLook(home, plain.window, [panes], [welcome], "the welcome screen of the plain start");
  const chats = service.calls("/chat").length;
  await xdotoolFor(home, ["mousemove", "--window", plain.window, ...centre(start), "click", "1"]);
  await service.waitForCall("/chat", { after: chats });
  await waitForLook(home, plain.window, [panes, list], conversation, "the settled conversation in the plain start", {
    before: () => xdotoolFor(home, ["mousemove", "--window", plain.window, "2", "2"]),
  });
  assert.equal(await closePlain(home, plain), true, "closing the window ends the application");

  // Second plain run: the sidebar lists it; opening it shows the thread and its card.
  plain = await startPlain(t, home, { QUELVIO_SERVICE_URL: service.url });
  await waitForLook(home, plain.window, [panes, list], conversation, "the reopened conversation", {
    before: async () => {
      await xdotoolFor(home, ["mousemove", "--window", plain.window, ...centre(item), "click", "1"]);
      await xdotoolFor(home, ["mousemove", "--window", plain.window, "2", "2"]);
      await sleep(300);
    },
  });
  assert.equal(service.calls("/chat").length, chats + 1, "reopening sends nothing");
  await closePlain(home, plain);
});

// ---- Sidebar actions, within one run. ----

const RENAMED = "Market trip: day #1!";

test("rename, export as Markdown and delete from the sidebar", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await userWithToken(t);
  const app = await startApp(t, home, service);
  await app.click("#welcome-start");
  await settled(app);

  await app.click(".history-rename-btn");
  await app.waitForPage(() => document.activeElement?.classList.contains("history-rename"), { what: "the title field" });
  await app.key("ctrl+a");
  await app.type(RENAMED);
  await app.key("Return");
  await app.waitForPage(() => !document.querySelector(".history-rename"), { what: "the end of renaming" });
  assert.deepEqual(await sidebar(app), [{ title: RENAMED, current: true }]);

  // An exported file's text, once it is there and written (an empty file is not yet).
  const exported = (name) =>
    waitFor(
      () =>
        readFile(path.join(home.downloadDir, name), "utf8").then(
          (text) => text || null,
          () => null,
        ),
      { timeoutMs: 15_000, what: `the exported file ${name}` },
    ).catch(async (error) => {
      error.message += `; the download folder holds ${JSON.stringify(await readdir(home.downloadDir))}`;
      throw error;
    });
  await app.click(".history-export-btn");
  const text = await exported("Market_trip_day_1_.md");
  assert.equal(
    text,
    [
      `# ${RENAMED}`,
      "",
      "**You:** Hi! Could you suggest a topic and ask me a question to get us started?",
      `> Corrected: ${EVALUATION.corrected}`,
      "> - (grammar) goed → went: Irregular past tense.",
      "> - (grammar) buyed → bought: Irregular past tense.",
      "> - (vocabulary) a apples → apples: No article before a plural.",
      "",
      `**Quelvio:** ${REPLY}`,
      "",
    ].join("\n"),
  );
  // Exporting again keeps the first file and saves beside it under the next free name.
  await app.click(".history-export-btn");
  assert.equal(await exported("Market_trip_day_1_ (1).md"), text);
  assert.equal(await readFile(path.join(home.downloadDir, "Market_trip_day_1_.md"), "utf8"), text);
  assert.deepEqual((await readdir(home.downloadDir)).sort(), ["Market_trip_day_1_ (1).md", "Market_trip_day_1_.md"]);

  await app.click(".history-delete-btn");
  await app.waitForElement(".history-confirm");
  assert.equal(await app.text(".history-confirm-text"), "Delete?");
  await app.click('[aria-label="Confirm delete"]');
  await app.waitForPage(() => document.querySelectorAll('[data-testid="history-item"]').length === 0, {
    what: "the conversation to leave the sidebar",
  });
  assert.equal(await app.text("#history .pane-empty"), "Your saved conversations will appear here.");
  const { ok: snapshot } = await app.invokeNative("store_load", {});
  assert.deepEqual(
    Object.keys(snapshot.entries).filter((k) => k.startsWith("quelvio.conv.")),
    ["quelvio.conv.index"],
  );
  assert.equal(snapshot.entries["quelvio.conv.index"], "[]");
});

// ---- Offline and no access token. ----

const OFFLINE = "⚠ Can't reach the server — make sure the backend is running.";

test("the offline banner shows while the service is down and leaves after Retry once it is up", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  await service.stop();
  const home = await userWithToken(t);
  const app = await startApp(t, home, service);

  await app.waitForElement("#offline-banner", { timeoutMs: 15_000 });
  assert.equal(await app.text("#offline-banner span"), OFFLINE);
  // Still down: Retry checks again (the banner goes while it runs) and the banner comes back.
  await app.execute("window.__e2eBanner = document.getElementById('offline-banner');");
  await app.click("#offline-retry");
  await app.waitForPage(
    () => {
      const banner = document.getElementById("offline-banner");
      return banner !== null && banner !== window.__e2eBanner;
    },
    { timeoutMs: 15_000, what: "the banner to come back after a failed retry" },
  );

  await service.start();
  const checks = service.calls("/health").length;
  await app.click("#offline-retry");
  await app.waitForPage(() => !document.getElementById("offline-banner"), { timeoutMs: 15_000, what: "the banner to go" });
  assert.equal(service.calls("/health").length, checks + 1);
});

test("sending without an access token opens the Sign-in dialog and keeps the text", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const home = await newHome({ t });
  const app = await startApp(t, home, service);

  await typeTurn(app, "I goed home");
  await app.waitForElement("#dialog-signin");
  const dialog = await app.execute(`
    const d = document.getElementById("dialog-signin");
    return [d.getAttribute("role"), d.getAttribute("aria-label"), d.querySelector(".modal-title").textContent];
  `);
  assert.deepEqual(dialog, ["dialog", "Authentication", "Sign in"]);
  assert.equal(await app.execute("return document.getElementById('composer-input').value;"), "I goed home");
  assert.equal(await app.execute("return document.querySelectorAll('[data-testid=\"bubble\"]').length;"), 0);
  assert.deepEqual([service.calls("/chat").length, service.calls("/evaluate").length], [0, 0], "nothing is sent without a token");
});
