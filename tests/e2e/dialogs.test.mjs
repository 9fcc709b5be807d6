// The dialogs and the keyboard on the real application: the sidebar driven with the
// keyboard alone, a delete button of a scrolled sidebar, the welcome card at the
// smallest window, a partner difficulty that survives a restart, a saved correction
// that opens its conversation, and the language map of a stored history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launchApp, newHome, sleep } from "./harness/index.mjs";
import { capture, centre, closePlain, rects, startPlain, waitForLook, xdotoolFor } from "./harness/plain.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
const TOKEN = "tok-dialogs-5b1c";
const DAY = 86_400_000;

async function fakeService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  return service;
}

async function userWithToken(t, options = {}) {
  const home = await newHome({ t, ...options });
  await home.secretStore("quelvio.auth.token", TOKEN);
  return home;
}

async function startApp(t, { home, service, env = {} }) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url, ...env } });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  return app;
}

// ---- Stored data, as an earlier run would have left it ----

function turn(id, text, issues = [], extra = {}) {
  return {
    messages: [
      { id: `${id}u`, role: "user", content: text },
      { id: `${id}a`, role: "assistant", content: `You said: ${text}` },
    ],
    evaluation: [`${id}u`, { original: text, english: true, native_alternative: "", corrected: text, issues, ...extra }],
  };
}

function conversation(id, title, createdAt, turns, updatedAt = createdAt) {
  return {
    id,
    title,
    createdAt,
    updatedAt,
    messages: turns.flatMap((t) => t.messages),
    evaluations: Object.fromEntries(turns.map((t) => t.evaluation)),
  };
}

const issue = (type, span, suggestion) => ({ type, severity: "medium", span, suggestion, explanation: "Because." });

/** The storage entries of conversations (and saved corrections), the welcome screen seen. */
function entries(conversations, favorites) {
  const stored = {
    "quelvio.welcome.seen": "1",
    "quelvio.conv.index": JSON.stringify(conversations.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }))),
  };
  for (const record of conversations) stored[`quelvio.conv.${record.id}`] = JSON.stringify(record);
  if (favorites) stored["quelvio.favorites"] = JSON.stringify(favorites);
  return stored;
}

/** Writes the entries into the application's store and loads the page again, which starts with them. */
async function seed(app, stored) {
  const ops = Object.entries(stored).map(([key, value]) => ({ key, value }));
  assert.deepEqual(await app.invokeNative("store_write", { ops }), { ok: null }, "the store takes the entries");
  await app.execute("window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0);");
  await app.waitForPage(() => !window.__e2eBeforeReload && document.getElementById("composer-input") !== null, {
    timeoutMs: 30_000,
    what: "the reloaded page",
  });
}

const rows = (app) =>
  app.execute(
    `return [...document.querySelectorAll('[data-testid="history-item"]')].map((row) => [
       row.dataset.id, row.querySelector(".history-title")?.textContent ?? null, row.classList.contains("current")]);`,
  );

const bubbles = (app) => app.execute(`return [...document.querySelectorAll('[data-testid="bubble"]')].map((b) => b.textContent);`);

/** What has the keyboard focus: its id, or its class and the id of its sidebar row. */
const focused = (app) =>
  app.execute(`
    const element = document.activeElement;
    if (!element || element === document.body) return null;
    const row = element.closest('[data-testid="history-item"]');
    return element.id || (row ? row.dataset.id + " " + element.className : element.className || element.tagName);`);

/** Presses a key and waits until the page has seen it move the focus. */
async function moveFocus(app, key) {
  await app.execute("window.__e2eFocus = document.activeElement;");
  await app.key(key);
  await app.waitForPage(() => document.activeElement !== window.__e2eFocus, { timeoutMs: 10_000, what: `the focus to move (${key})` });
}

/** Tabs (or Shift+Tabs) until `want` has the focus. */
async function tabTo(app, want, key = "Tab") {
  const seen = [];
  for (let i = 0; i < 40; i++) {
    const now = await focused(app);
    if (now === want) return;
    seen.push(now);
    await moveFocus(app, key);
  }
  throw new Error(`${want} never took the focus; went through ${JSON.stringify(seen)}`);
}

// ---- The sidebar with the keyboard alone ----

test("a stored conversation is opened, renamed and deleted with the keyboard alone", TIMEOUT, async (t) => {
  const service = await fakeService(t);
  const app = await startApp(t, { home: await userWithToken(t), service });
  const now = Date.now();
  await seed(
    app,
    entries([
      conversation("lakes", "Trip to the lakes", now - 2 * DAY, [turn("l1", "We swimmed in the lake")], now - DAY),
      conversation("job", "Job interview", now - 3 * DAY, [turn("j1", "I am work in a bank", [issue("grammar", "am work", "work")])]),
    ]),
  );
  // The composer has the focus at start (given once the seeded page has drawn).
  await app.waitForPage(() => document.activeElement?.id === "composer-input", { what: "the composer's focus at start" });

  // Back from the composer to the second row, and Enter opens it.
  await tabTo(app, "job history-main", "shift+Tab");
  await app.key("Return");
  await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 2, { what: "the opened conversation" });
  assert.deepEqual(await bubbles(app), ["I am work in a bank", "You said: I am work in a bank"]);
  await app.waitForPage(() => document.activeElement?.id === "composer-input", { what: "the focus back in the composer" });
  // Opening stores it again, so it moves to the top.
  assert.deepEqual(await rows(app), [
    ["job", "Job interview", true],
    ["lakes", "Trip to the lakes", false],
  ]);

  // Rename: the row's buttons show while one of them has the focus.
  await tabTo(app, "job history-rename-btn", "shift+Tab");
  const shown = await app.execute(`return getComputedStyle(document.querySelector('[data-id="job"] .history-actions')).opacity;`);
  assert.equal(shown, "1", "the row's buttons are visible while the keyboard is on them");
  await app.key("Return");
  await app.waitForPage(() => document.activeElement?.classList.contains("history-rename"), { what: "the title field" });
  assert.deepEqual(
    await app.execute("const f = document.activeElement; return [f.value, f.selectionStart, f.selectionEnd];"),
    ["Job interview", 0, "Job interview".length],
    "the whole title is selected",
  );
  await app.type("Interview notes");
  await app.waitForPage(() => document.activeElement?.value === "Interview notes", { timeoutMs: 20_000, what: "the typed title" });
  await app.key("Return");
  await app.waitForPage(() => !document.querySelector(".history-rename"), { what: "the end of renaming" });
  assert.deepEqual((await rows(app))[0], ["job", "Interview notes", true]);
  await app.waitForPage(() => document.activeElement?.classList.contains("history-main"), { what: "the focus back on the row" });

  // Escape leaves the title as it is.
  await tabTo(app, "job history-rename-btn");
  await app.key("Return");
  await app.waitForPage(() => document.activeElement?.classList.contains("history-rename"), { what: "the title field again" });
  await app.type("Nope");
  await app.key("Escape");
  await app.waitForPage(() => !document.querySelector(".history-rename"), { what: "renaming to end" });
  assert.deepEqual((await rows(app))[0], ["job", "Interview notes", true]);

  // Delete: the question takes the focus on its safe answer; Shift+Tab, Enter confirms.
  await tabTo(app, "job history-delete-btn");
  await app.key("Return");
  await app.waitForPage(() => document.activeElement?.classList.contains("history-cancel"), { what: "the focus on Cancel" });
  await moveFocus(app, "shift+Tab");
  assert.equal(await focused(app), "job history-confirm");
  await app.key("Return");
  await app.waitForPage(() => !document.querySelector('[data-id="job"]'), { what: "the row to go" });
  assert.deepEqual(await rows(app), [["lakes", "Trip to the lakes", false]]);
  assert.equal(await focused(app), "lakes history-main", "the focus moves to the next row");
  // The conversation that was deleted while shown stays on screen.
  assert.equal((await bubbles(app)).length, 2);
});

// ---- A delete button of a scrolled sidebar ----

test("a click at the centre of ✕ in a scrolled list of 40 conversations removes that row", TIMEOUT, async (t) => {
  const service = await fakeService(t);
  const app = await startApp(t, { home: await userWithToken(t), service });
  const now = Date.now();
  const many = Array.from({ length: 40 }, (_, i) => conversation(`c${i}`, `Conversation number ${i}`, now - (50 - i) * DAY, [turn(`t${i}`, `Sentence ${i}`)]));
  await seed(app, entries(many));
  assert.equal((await rows(app)).length, 40);

  const target = '[data-testid="history-item"][data-id="c14"]';
  await app.click(`${target} .history-delete-btn`);
  await app.waitForElement(`${target} .history-confirm`);
  const sidebar = await app.execute(`const s = document.getElementById("history"); return [s.scrollTop, s.scrollHeight > s.clientHeight];`);
  assert.ok(sidebar[0] > 0 && sidebar[1], `the list is scrolled: ${JSON.stringify(sidebar)}`);
  await app.click(`${target} .history-confirm`);
  await app.waitForPage(() => !document.querySelector('[data-id="c14"]'), { what: "the row to go" });
  const left = (await rows(app)).map(([id]) => id);
  assert.equal(left.length, 39);
  assert.ok(left.includes("c13") && left.includes("c15"), "only that row went");
});

// ---- The smallest window ----

test("at 820 × 560 the welcome card's heading is on screen and the card fits its area", TIMEOUT, async (t) => {
  const service = await fakeService(t);
  const app = await startApp(t, { home: await userWithToken(t), service });
  await app.waitForElement("#welcome");
  const size = await app.resize(820, 560);
  assert.deepEqual([size.width, size.height], [820, 560]);
  await sleep(300);
  const layout = await app.execute(`
    const area = document.getElementById("welcome").getBoundingClientRect();
    const heading = document.getElementById("welcome-title").getBoundingClientRect();
    const card = document.querySelector(".welcome-card").getBoundingClientRect();
    const hit = document.elementFromPoint(heading.left + heading.width / 2, heading.top + heading.height / 2);
    return {
      headingInside: heading.top >= area.top && heading.bottom <= area.bottom && heading.left >= area.left && heading.right <= area.right,
      cardWithin: card.left >= area.left && card.right <= area.right,
      headingHit: document.getElementById("welcome-title").contains(hit),
      scrollTop: document.getElementById("welcome").scrollTop,
    };`);
  assert.deepEqual(layout, { headingInside: true, cardWithin: true, headingHit: true, scrollTop: 0 });
  await app.screenshot("dialogs-welcome-820x560.png");
});

// ---- A setting that survives a restart ----
// Both runs are plain starts, as a user starts the application, driven by the real
// pointer and keyboard. A reference run under WebDriver, with a user of its own, measures
// where things are and captures how each step looks; the plain runs repeat the steps and
// wait until the screen looks the same.

const HARD_SENTENCE = "Treat the learner as advanced";

/** A region once it stops changing (an overlay scroll bar fades out a moment after a change). */
async function settledCapture(app, region) {
  let last = null;
  for (let i = 0; i < 30; i++) {
    await sleep(400);
    const now = await capture(app.home, app.window, region);
    if (last && now.equals(last)) return now;
    last = now;
  }
  throw new Error("the window never stopped changing");
}

test("Partner difficulty Hard survives a restart and shapes the next conversation's partner prompt", TIMEOUT, async (t) => {
  const service = await fakeService(t);

  const reference = await startApp(t, { home: await userWithToken(t), service });
  const [gear, start, panes] = await rects(reference, ["#settings-button", "#welcome-start", ".panes"]);
  const pointerAway = (home, window) => xdotoolFor(home, ["mousemove", "--window", window, "2", "2"]);
  await pointerAway(reference.home, reference.window);
  const welcome = await settledCapture(reference, panes);
  await xdotoolFor(reference.home, ["mousemove", "--window", reference.window, ...centre(gear), "click", "1"]);
  await reference.waitForPage(() => document.activeElement?.id === "settings-voice", { what: "the dialog's first control" });
  const [dialog] = await rects(reference, ["#dialog-settings"]);
  await pointerAway(reference.home, reference.window);
  const opened = await settledCapture(reference, dialog);
  const keys = ["Tab", "Tab", "Down"];
  for (const key of keys) await reference.key(key);
  await reference.waitForPage(() => document.getElementById("settings-difficulty").value === "hard", { what: "Hard chosen" });
  const chosen = await settledCapture(reference, dialog);
  await reference.close();

  // First plain run: choose Hard in the settings, then close the window.
  const home = await userWithToken(t);
  const env = { QUELVIO_SERVICE_URL: service.url };
  let plain = await startPlain(t, home, env);
  await waitForLook(home, plain.window, [panes], [welcome], "the welcome screen of the first run", {
    before: () => pointerAway(home, plain.window),
  });
  await xdotoolFor(home, ["mousemove", "--window", plain.window, ...centre(gear), "click", "1"]);
  await waitForLook(home, plain.window, [dialog], [opened], "the settings dialog", { before: () => pointerAway(home, plain.window) });
  for (const key of keys) {
    await xdotoolFor(home, ["windowfocus", plain.window]);
    await xdotoolFor(home, ["key", "--clearmodifiers", key]);
    await sleep(200);
  }
  await waitForLook(home, plain.window, [dialog], [chosen], "Hard in the settings dialog");
  const chatsBefore = service.calls("/chat").length;
  await sleep(500);
  assert.equal(await closePlain(home, plain), true, "closing the window ends the application");

  // Second plain run: the first conversation's partner prompt asks for the hard partner.
  plain = await startPlain(t, home, env);
  await waitForLook(home, plain.window, [panes], [welcome], "the welcome screen of the second run", {
    before: () => pointerAway(home, plain.window),
  });
  await xdotoolFor(home, ["mousemove", "--window", plain.window, ...centre(start), "click", "1"]);
  const chat = await service.waitForCall("/chat", { after: chatsBefore, timeoutMs: 20_000 });
  const [system] = chat.body.messages;
  assert.equal(system.role, "system");
  assert.ok(system.content.includes(HARD_SENTENCE), `the partner prompt asks for the hard partner: ${system.content}`);
  assert.equal(chat.headers.authorization, `Bearer ${TOKEN}`);
  await closePlain(home, plain);
});

// ---- Saved corrections ----

test("a saved correction opens its conversation and gives the composer the focus", TIMEOUT, async (t) => {
  const service = await fakeService(t);
  const app = await startApp(t, { home: await userWithToken(t), service });
  const now = Date.now();
  const trip = turn("s1", "I goed to Paris", [issue("grammar", "goed", "went")], { native_alternative: "I went to Paris" });
  await seed(
    app,
    entries(
      [conversation("other", "Another talk", now - DAY, [turn("o1", "Hello there")], now - 1000), conversation("paris", "Paris trip", now - 2 * DAY, [trip])],
      [{ id: "s1u", convId: "paris", evaluation: trip.evaluation[1], createdAt: now - 5000 }],
    ),
  );
  assert.equal(await app.text("#saved-button"), "★ Saved (1)");
  await app.click("#saved-button");
  await app.waitForElement("#dialog-saved");
  assert.equal(await app.execute("return document.getElementById('dialog-saved').contains(document.activeElement);"), true);
  const card = await app.execute(`
    const card = document.querySelector('#dialog-saved [data-testid="corr-card"]');
    return [card.querySelector(".corr-original").textContent, card.querySelector(".corr-star").textContent,
            [...card.querySelectorAll(".hl")].map((m) => m.textContent)];`);
  assert.deepEqual(card, ["I goed to Paris", "★", ["goed"]]);
  await app.screenshot("dialogs-saved.png");

  await app.click("#dialog-saved .saved-open");
  await app.waitForPage(() => !document.getElementById("dialog-saved"), { what: "the dialog to close" });
  await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 2, { what: "the conversation" });
  assert.deepEqual(await bubbles(app), ["I goed to Paris", "You said: I goed to Paris"]);
  assert.equal((await rows(app)).find(([id]) => id === "paris")[2], true, "its row is the current one");
  await app.waitForPage(() => document.activeElement?.id === "composer-input", { what: "the focus in the composer" });
});

// ---- The language map ----

// Five counted turns over two days (the French one is left out): grammar 1 − 3/5 = 40,
// vocabulary 80, naturalness and pronunciation 100, fluency 1 − 6 × 1/24 = 75; overall
// round(73.75) = 74, level C1.
function languageHistory() {
  const march1 = Date.UTC(2026, 2, 1, 9, 0);
  const march2 = Date.UTC(2026, 2, 2, 20, 0);
  return [
    conversation(
      "m1",
      "School",
      march1,
      [
        turn("a", "I goes to school every day", [issue("grammar", "goes", "go")]),
        turn("b", "Yesterday I eated pizza", [issue("grammar", "eated", "ate"), issue("vocabulary", "pizza", "some pizza")]),
        turn("c", "It was um really good"),
      ],
      march2 + 3 * DAY,
    ),
    conversation("m2", "Cinema", march2, [turn("d", "I goes to the cinema", [issue("grammar", "goes", "go")]), turn("e", "The film was great"), turn("f", "Bonjour mes amis", [], { english: false })]),
  ];
}

/** The chart's points: centre (130, 130), radius 78, the first axis straight up, then clockwise. */
function expectedShape(fractions) {
  return fractions.map((f, i) => {
    const a = -Math.PI / 2 + (i * 2 * Math.PI) / 5;
    return [130 + 78 * f * Math.cos(a), 130 + 78 * f * Math.sin(a)];
  });
}

async function languageMap(t, appearance, timeZone) {
  const service = await fakeService(t);
  const home = await userWithToken(t, appearance === "dark" ? { appearance: "dark" } : {});
  const app = await startApp(t, { home, service, env: { TZ: timeZone } });
  await seed(app, entries(languageHistory()));
  await app.click("#progress-button");
  await app.waitForElement("#dialog-progress #skill-chart");
  const view = await app.execute(`
    const dialog = document.getElementById("dialog-progress");
    const all = (css, f) => [...dialog.querySelectorAll(css)].map(f);
    return {
      name: dialog.getAttribute("aria-label"),
      offset: new Date(2026, 2, 1).getTimezoneOffset(),
      segments: all(".level-seg", (s) => s.textContent + ":" + s.classList[1]),
      level: document.getElementById("progress-level").textContent,
      shape: document.getElementById("skill-shape").getAttribute("points").split(" ").map((p) => p.split(",").map(Number)),
      scores: all(".chart-label", (g) => [g.querySelector(".chart-axis").textContent, g.querySelector(".chart-score").textContent,
        getComputedStyle(g.querySelector(".chart-score")).fill]),
      chartSize: [dialog.querySelector("#skill-chart").getBoundingClientRect().width, dialog.querySelector("#skill-chart").getBoundingClientRect().height],
      pills: all(".pill", (p) => p.textContent),
      mistakes: all(".mistake", (m) => m.textContent),
      bars: all(".trend-bar", (b) => [b.getBoundingClientRect().height, b.title]),
      dates: all(".trend-date", (d) => d.textContent),
      note: dialog.querySelector(".progress-note").textContent,
    };`);
  return { app, view };
}

test("the language map of a stored history: level, chart, mistakes and trend, in light and dark", TIMEOUT, async (t) => {
  // West of UTC: a date label read as local time would show the last of February.
  const light = await languageMap(t, "light", "America/Los_Angeles");
  const { view } = light;
  assert.equal(view.offset, 480, "the page runs in the test's time zone");
  assert.equal(view.name, "Your language map");
  assert.deepEqual(view.segments, ["A1:before", "A2:before", "B1:before", "B2:before", "C1:current", "C2:after"]);
  assert.equal(view.level, "Advanced C1");
  const want = expectedShape([0.4, 0.8, 0.75, 1, 1]);
  assert.equal(view.shape.length, 5);
  view.shape.forEach(([x, y], i) => {
    assert.ok(Math.abs(x - want[i][0]) < 0.01 && Math.abs(y - want[i][1]) < 0.01, `point ${i}: ${[x, y]} is ${want[i]}`);
  });
  const amber = "rgb(186, 117, 23)";
  const green = "rgb(29, 158, 117)";
  assert.deepEqual(
    view.scores.map(([axis, score]) => `${axis} ${score}`),
    ["Grammar 40%", "Vocabulary 80%", "Fluency 75%", "Naturalness 100%", "Pronunciation 100%"],
  );
  assert.deepEqual(
    view.scores.map(([, , fill]) => fill),
    [amber, green, "rgb(26, 26, 24)", green, green],
  );
  assert.deepEqual(view.chartSize, [280, 280]);
  assert.deepEqual(view.pills, ["18 active words", "2 conversations", "5 turns"]);
  assert.deepEqual(view.mistakes, ["goes → go×2", "eated → ate×1", "pizza → some pizza×1"]);
  assert.deepEqual(
    view.bars.map(([height, title]) => [Math.round(height), title]),
    [
      [2, "0% accurate · 3 turns"],
      [48, "50% accurate · 2 turns"],
    ],
  );
  assert.equal(view.dates.length, 2);
  assert.match(view.dates[0], /\b01\b/);
  assert.match(view.dates[0], /Mar/);
  assert.match(view.dates[1], /\b02\b/);
  assert.equal(view.note, "Estimated from your conversations — a rough guide, not a test.");
  await light.app.screenshot("dialogs-language-map-light.png");
  await light.app.close();

  // East of UTC, dark: the same dates, the text colour of the dark appearance.
  const dark = await languageMap(t, "dark", "Pacific/Kiritimati");
  assert.equal(dark.view.offset, -840);
  assert.deepEqual(dark.view.dates, view.dates);
  assert.equal(dark.view.level, "Advanced C1");
  assert.deepEqual(
    dark.view.scores.map(([, , fill]) => fill),
    [amber, green, "rgb(240, 239, 234)", green, green],
  );
  await dark.app.screenshot("dialogs-language-map-dark.png");
});
