// Spaced review of the learner's own corrections on the real application: a stored
// history gives three cards ("Review (3)"), a typed right answer and a typed wrong one are
// compared and graded, the due count falls, and a restart keeps the schedule; the session
// drawn light and dark. A spoken answer through the mock microphone and the tiny
// recogniser model is compared like a typed one.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { createReadStream, statSync } from "node:fs";
import { launchApp, newHome, repoRoot, runOk, serveLoopback, sleep } from "./harness/index.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 300_000 };
const TOKEN = "tok-review-7e2a";

const issue = (span, suggestion, severity = "high") => ({
  type: "grammar",
  severity,
  span,
  suggestion,
  explanation: `Say "${suggestion}" here.`,
});

function evaluated(id, original, corrected, issues, natural = "") {
  return { id, original, corrected, issues, natural };
}

function conversation(id, createdAt, turns) {
  return {
    id,
    title: `Conversation ${id}`,
    createdAt,
    updatedAt: createdAt,
    messages: turns.flatMap((turn) => [
      { id: turn.id, role: "user", content: turn.original },
      { id: `${turn.id}-reply`, role: "assistant", content: "Tell me more." },
    ]),
    evaluations: Object.fromEntries(turns.map((turn) => [turn.id, { original: turn.original, english: true, corrected: turn.corrected, native_alternative: turn.natural, issues: turn.issues }])),
  };
}

/** Two conversations that make the same two mistakes, and one saved correction: three cards. */
function storedHistory(now) {
  const goed = (id) => evaluated(id, "I goed home early", "I went home early", [issue("goed", "went")], "I headed home early");
  const buyed = (id) => evaluated(id, "She buyed a red car", "She bought a red car", [issue("buyed", "bought", "medium")]);
  const dont = evaluated("s1", "He don't know the way", "He doesn't know the way", [issue("don't", "doesn't")]);
  const records = [
    conversation("first", now - 2 * 86_400_000, [goed("f1"), buyed("f2")]),
    conversation("second", now - 86_400_000, [goed("g1"), buyed("g2")]),
    conversation("saved", now - 3 * 86_400_000, [dont]),
  ];
  const stored = {
    "quelvio.welcome.seen": "1",
    "quelvio.conv.index": JSON.stringify(records.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }))),
    "quelvio.favorites": JSON.stringify([{ id: "s1", convId: "saved", createdAt: now - 3 * 86_400_000, evaluation: records[2].evaluations.s1 }]),
  };
  for (const record of records) stored[`quelvio.conv.${record.id}`] = JSON.stringify(record);
  return stored;
}

async function start(t, home, service) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  return app;
}

const reviewButton = (app) => app.execute(`return document.getElementById("review-button")?.textContent ?? null;`);

async function waitForButton(app, text) {
  await app.waitForPage((want) => (document.getElementById("review-button")?.textContent ?? null) === want, {
    args: [text],
    timeoutMs: 15_000,
    what: `the top bar's review button to read ${text}`,
  });
}

const diff = (app) => app.execute(`return [...document.querySelectorAll("#review-diff .diff-word")].map((word) => word.dataset.kind + ":" + word.textContent);`);

/** Types an answer into the shown card and checks it with Enter. */
async function answer(app, text) {
  await app.click("#review-answer");
  await app.type(text);
  await app.waitForPage((typed) => document.getElementById("review-answer")?.value === typed, { args: [text], what: "the typed answer" });
  await app.key("Return");
  await app.waitForElement("#review-diff", { timeoutMs: 10_000 });
}

async function cardShown(app, count) {
  await app.waitForPage((want) => document.getElementById("review-count")?.textContent === want, {
    args: [count],
    timeoutMs: 10_000,
    what: count,
  });
  return app.execute(`return document.getElementById("review-session").dataset.cardId;`);
}

test("a stored history is reviewed: right and wrong answers, the due count, a restart, light and dark", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);

  let app = await start(t, home, service);
  assert.equal(await reviewButton(app), null, "no button while nothing is due");
  const ops = Object.entries(storedHistory(Date.now())).map(([key, value]) => ({ key, value }));
  assert.deepEqual(await app.invokeNative("store_write", { ops }), { ok: null });
  await app.close();

  app = await start(t, home, service);
  await waitForButton(app, "Review (3)");
  await app.screenshot("review-topbar-light.png");

  // Ctrl+R opens the session (and the page is not reloaded).
  await app.execute("window.__e2eNotReloaded = true;");
  await app.key("ctrl+r");
  await app.waitForElement("#review-session", { timeoutMs: 10_000 });
  assert.equal(await app.execute("return window.__e2eNotReloaded === true;"), true);

  // The saved correction first: a right answer, with the contraction written out.
  assert.equal(await cardShown(app, "Card 1 of 3"), "saved:s1");
  assert.equal(await app.text("#review-sentence .hl"), "don't");
  await answer(app, "he does not know the way.");
  assert.deepEqual(await diff(app), ["right:he", "right:does", "right:not", "right:know", "right:the", "right:way"]);
  assert.equal(await app.text(".review-grade.suggested"), "3 Good");
  await app.screenshot("review-right-light.png");
  await app.key("Return");

  // A wrong answer: the missing and extra words, graded Again with key 1.
  assert.equal(await cardShown(app, "Card 2 of 3"), "mistake:goed → went");
  await answer(app, "me go house early");
  assert.deepEqual(await diff(app), ["missing:i", "missing:went", "missing:home", "extra:me", "extra:go", "extra:house", "right:early"]);
  assert.equal(await app.text(".review-grade.suggested"), "1 Again");
  await app.screenshot("review-wrong-light.png");
  await app.key("1");
  assert.equal(await cardShown(app, "Card 3 of 3"), "mistake:buyed → bought");

  await app.click(".modal-close");
  await waitForButton(app, "Review (1)");

  // The schedule is in the store, under the review's own keys.
  const { ok: snapshot } = await app.invokeNative("store_load", {});
  const cards = JSON.parse(snapshot.entries["quelvio.review.cards"]);
  assert.deepEqual(
    cards.map((entry) => [entry.card.id, entry.schedule.reps, entry.lastGrade ?? null]),
    [
      ["saved:s1", 1, 3],
      ["mistake:goed → went", 1, 1],
      ["mistake:buyed → bought", 0, null],
    ],
  );
  assert.ok(cards[0].schedule.due - Date.now() > 2 * 86_400_000, "a Good answer comes back in days");
  assert.equal(JSON.parse(snapshot.entries["quelvio.review.log"]).length, 2);

  // A restart keeps the schedule; the progress view has its Review section.
  await app.close();
  app = await start(t, home, service);
  await waitForButton(app, "Review (1)");
  await app.click("#progress-button");
  await app.waitForElement("#review-learned", { timeoutMs: 15_000 });
  assert.equal(await app.text("#review-learned"), "1 of 3 cards learned");
  assert.equal(await app.text("#review-due-today"), "1 due today");
  await app.click(".modal-close");

  // Dark: the last card, answered with one slip (Hard), and the count goes to none.
  await home.run("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", "prefer-dark"]);
  await app.waitForPage(() => matchMedia("(prefers-color-scheme: dark)").matches, { timeoutMs: 15_000, what: "the dark appearance" });
  await app.click("#review-button");
  assert.equal(await cardShown(app, "Card 1 of 1"), "mistake:buyed → bought");
  await answer(app, "She buy a red car");
  assert.equal(await app.text(".review-grade.suggested"), "2 Hard");
  await app.screenshot("review-dark.png");
  await app.key("Return");
  await app.waitForElement("#review-done", { timeoutMs: 10_000 });
  await app.click(".modal-close");
  await app.waitForPage(() => document.getElementById("review-button") === null, { timeoutMs: 10_000, what: "the button gone" });
});

/** The tiny recogniser model (it hears every recording as `text`), served on the loopback interface. */
async function tinyModelServer(t, home, text) {
  const file = path.join(home.path, "tiny-ggml.bin");
  await runOk("/usr/bin/python3", [path.join(repoRoot, "tests/fixtures/make_tiny_whisper_model.py"), file, "--text", ` ${text}`], {
    timeoutMs: 60_000,
  });
  const server = await serveLoopback(t, (req, res) => {
    if (req.url !== "/ggml-base.bin") return void res.writeHead(404).end();
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": statSync(file).size });
    createReadStream(file).pipe(res);
  });
  return server.url("/ggml-base.bin");
}

test("a spoken answer through push-to-talk is compared and drawn like a typed one", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  const modelUrl = await tinyModelServer(t, home, "Hello world.");
  const env = { QUELVIO_SERVICE_URL: service.url, QUELVIO_MOCK_CAPTURE: "1", QUELVIO_STT_MODEL_URL: modelUrl };

  let app = await launchApp({ t, home, env });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  const ops = Object.entries(storedHistory(Date.now())).map(([key, value]) => ({ key, value }));
  assert.deepEqual(await app.invokeNative("store_write", { ops }), { ok: null });
  await app.close();
  app = await launchApp({ t, home, env });
  await waitForButton(app, "Review (3)");
  await app.click("#review-button");
  assert.equal(await cardShown(app, "Card 1 of 3"), "saved:s1");

  // Speak (the model is fetched first), then Stop: the recognised text is the answer, checked at once.
  await app.click("#review-speak");
  await app.waitForPage(() => document.getElementById("review-speak")?.textContent === "Stop ●", {
    timeoutMs: 60_000,
    what: "the recording",
  });
  await sleep(1000);
  await app.click("#review-speak");
  await app.waitForElement("#review-diff", { timeoutMs: 30_000 });
  const heard = await app.execute(`return document.getElementById("review-answer").value;`);
  assert.ok(heard.trim().length > 0, "the recognised text fills the answer");
  const words = await diff(app);
  const kinds = words.map((word) => word.split(":")[0]);
  // Every word of the target is either right or missing; whatever else was heard is extra.
  assert.equal(kinds.filter((kind) => kind !== "extra").length, 6, JSON.stringify(words));
  assert.ok(kinds.includes("extra") || kinds.every((kind) => kind === "right"), JSON.stringify(words));
  assert.ok(["1 Again", "2 Hard", "3 Good"].includes(await app.text(".review-grade.suggested")));
  assert.equal(await app.execute(`return document.getElementById("review-voice-error");`), null);
  // The composer did not get the text.
  assert.equal(await app.execute(`return document.getElementById("composer-input").value;`), "");
  await app.screenshot("review-spoken-light.png");

  await app.key("Return");
  assert.equal(await cardShown(app, "Card 2 of 3"), "mistake:goed → went");
  await app.click(".modal-close");
  await waitForButton(app, "Review (2)");
});
