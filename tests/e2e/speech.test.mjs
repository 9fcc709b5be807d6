// The partner's voice on the real binary: a reply from the fake service is synthesised
// on this computer with the tiny voice model and played through the page's audio
// output; a correction and a reply play one after the other; a reply of two sentences
// is two clips, and with "Speak as the reply arrives" the first starts while the reply
// is still arriving; with "Speak replies" off
// nothing is prepared or spoken, and turning it on again downloads the voice model while
// "Preparing voice…" shows; the help pop-up of the speech toggles.
//
// The audio graph is watched from the test: AudioBufferSourceNode.prototype.start is
// wrapped in the page before the first clip, so the application carries no test hook.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { existsSync, statSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import { launchApp, newHome, repoRoot, runOk, serveLoopback, sleep, streamFilePaced } from "./harness/index.mjs";
import { startFakeService, chatReply, evaluation } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
const TOKEN = "tok-speech-41c9";
const PYTHON = "/usr/bin/python3";
const MODEL_DIR = "kokoro-en-v0_19";
const REPLY = "Hello there, how are you?";
const SECOND_REPLY = "That sounds lovely.";
const ALTERNATIVE = "I went home early.";
const CORRECTION = `A more natural way to say it: ${ALTERNATIVE}`;

/** Writes the tiny voice model into `dir`/kokoro-en-v0_19, and its archive when asked. */
async function makeVoiceModel(dir, archive) {
  // 0.1 s of sound per token: a sentence lasts seconds, far longer than its synthesis, so
  // a clip that started before the one ahead of it had ended would overlap it.
  const args = [path.join(repoRoot, "tests/fixtures/make_tiny_kokoro.py"), dir, "--samples-per-token", "2400"];
  if (archive) args.push("--archive", archive);
  await runOk(PYTHON, args, { timeoutMs: 120_000 });
}

/** A user with the manual access token stored and, unless told otherwise, the voice model installed. */
async function speechUser(t, { withModel = true } = {}) {
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  const data = path.join(home.dataHome, "com.quelvio.app");
  await mkdir(data, { recursive: true });
  if (withModel) await makeVoiceModel(data);
  return { home, data };
}

/** Serves the voice model as the bzip2 tar archive the installer expects, slowly enough to be watched. */
async function startArchiveServer(t, home) {
  const archive = path.join(home.path, "kokoro-en-v0_19.tar.bz2");
  await makeVoiceModel(path.join(home.path, "staging"), archive);
  const requests = [];
  const server = await serveLoopback(t, (req, res) => {
    requests.push(req.url);
    res.writeHead(200, { "content-type": "application/x-bzip2", "content-length": statSync(archive).size });
    streamFilePaced(res, archive, { delayMs: 100 });
  });
  return { url: server.url("/kokoro-en-v0_19.tar.bz2"), requests, size: statSync(archive).size };
}

async function practiceService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  service.respond("/chat", chatReply([REPLY], { delayMs: 50 }));
  return service;
}

/**
 * Records every clip the page starts: its buffer's length, rate and first samples, and
 * when it started and ended; and every text the voice note showed.
 */
function watchSpeech(app) {
  return app.execute(`
    window.__e2eClips = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      const buffer = this.buffer;
      const clip = {
        length: buffer ? buffer.length : null,
        rate: buffer ? buffer.sampleRate : null,
        channels: buffer ? buffer.numberOfChannels : null,
        head: buffer ? Array.from(buffer.getChannelData(0).slice(0, 16)) : [],
        startedAt: performance.now(),
        endedAt: null,
        // Whether the latest reply was still arriving when the clip started.
        replyStreaming: [...document.querySelectorAll("[data-role=assistant]")].some((b) => b.querySelector(".caret") !== null),
      };
      this.addEventListener("ended", () => { clip.endedAt = performance.now(); });
      window.__e2eClips.push(clip);
      return start.apply(this, args);
    };
    window.__e2eNotes = [];
    const note = () => {
      const el = document.getElementById("voice-note");
      const text = el ? el.textContent : null;
      const log = window.__e2eNotes;
      if (log.length === 0 ? text !== null : log[log.length - 1] !== text) log.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  `);
}

const clips = (app) => app.execute("return window.__e2eClips;");
const notes = (app) => app.execute("return window.__e2eNotes;");

/** Sends a typed turn and waits until its reply has ended. */
async function sendTurn(app, text) {
  const before = await app.evaluate(() => document.querySelectorAll("[data-role=assistant]").length);
  await app.click("#composer-input");
  await app.type(text);
  await app.key("Return");
  await app.waitForPage(
    (n) => {
      const replies = document.querySelectorAll("[data-role=assistant]");
      return replies.length > n && !replies[replies.length - 1].querySelector(".caret");
    },
    { timeoutMs: 30_000, what: "the reply to end", args: [before] },
  );
}

/** What `synthesize` answers for the text in voice 1, as the native side gives it to anyone. */
async function synthesized(app, text) {
  const answer = await app.invokeNative("synthesize", { text, sid: 1 });
  assert.ok(answer.ok, `synthesize answered ${JSON.stringify(answer).slice(0, 200)}`);
  return answer.ok;
}

/** The clip started for the audio `synthesize` gave: same length, rate and first samples, one channel. */
function assertClipOf(clip, audio, what) {
  assert.ok(audio.samples.length > 0, `${what}: the tiny model speaks something`);
  assert.equal(clip.length, audio.samples.length, `${what}: frames`);
  assert.equal(clip.rate, audio.sample_rate, `${what}: sample rate`);
  assert.equal(clip.channels, 1, `${what}: mono`);
  const head = audio.samples.slice(0, 16).map((x) => Math.fround(x));
  assert.deepEqual(clip.head, head, `${what}: the samples copied unchanged`);
}

test("a reply is synthesised on this computer and played; a correction and the next reply play one after the other", TIMEOUT, async (t) => {
  const { home } = await speechUser(t);
  const service = await practiceService(t);
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  await watchSpeech(app);

  // The default evaluation has no alternative: only the reply is spoken.
  await sendTurn(app, "Hi");
  await app.waitFor(async () => (await clips(app)).length >= 1, { timeoutMs: 30_000, what: "the reply's clip to start" });
  const [reply] = await clips(app);
  assertClipOf(reply, await synthesized(app, REPLY), "the reply");
  await app.waitFor(async () => (await clips(app))[0].endedAt !== null, { timeoutMs: 30_000, what: "the reply's clip to end" });

  // A correction and a reply arriving close together.
  service.respond("/evaluate", evaluation({ original: "I goed home early", native_alternative: ALTERNATIVE }));
  service.respond("/chat", chatReply([SECOND_REPLY], { delayMs: 50 }));
  await sendTurn(app, "I goed home early");
  await app.waitFor(async () => (await clips(app)).filter((c) => c.endedAt !== null).length >= 3, {
    timeoutMs: 60_000,
    what: "the correction and the second reply to be played",
  });
  const played = (await clips(app)).slice(1);
  assert.equal(played.length, 2, "two clips for the second turn");
  const [correction, second] = [await synthesized(app, CORRECTION), await synthesized(app, SECOND_REPLY)];
  // They play in the order their answers came; each one is whole and they never overlap.
  const byLength = (clip) => (clip.length === correction.samples.length ? correction : second);
  assert.notEqual(correction.samples.length, second.samples.length, "the two texts are told apart by their length");
  assertClipOf(played[0], byLength(played[0]), "the first clip of the turn");
  assertClipOf(played[1], byLength(played[1]), "the second clip of the turn");
  assert.notEqual(byLength(played[0]), byLength(played[1]), "both texts were played");
  // The first clip's own length, not its "ended" event: the page may start the next clip
  // in its own handler of that event, before this one's listener notes the time.
  const firstEnds = played[0].startedAt + (played[0].length / played[0].rate) * 1000;
  assert.ok(played[1].startedAt >= firstEnds - 20, `no overlap: ${JSON.stringify(played.map(({ head, ...c }) => c))}`);
});

test('with "Speak replies" off nothing is prepared or spoken; on again, the next reply downloads the voice while "Preparing voice…" shows', TIMEOUT, async (t) => {
  const { home, data } = await speechUser(t, { withModel: false });
  const archive = await startArchiveServer(t, home);
  const service = await practiceService(t);
  const app = await launchApp({
    t,
    home,
    env: { QUELVIO_SERVICE_URL: service.url, QUELVIO_TTS_MODEL_URL: archive.url },
  });
  await app.waitForElement("#speak-replies", { timeoutMs: 15_000 });
  await watchSpeech(app);

  await app.click("#speak-replies");
  await app.waitForPage(() => !document.getElementById("speak-replies").checked, { what: "the toggle to turn off" });
  await sendTurn(app, "Hi");
  await sleep(2000);
  assert.deepEqual(archive.requests, [], "no voice model was fetched");
  assert.deepEqual(await clips(app), []);
  assert.deepEqual(await notes(app), []);
  assert.ok(!existsSync(path.join(data, MODEL_DIR)));

  await app.click("#speak-replies");
  await app.waitForPage(() => document.getElementById("speak-replies").checked, { what: "the toggle to turn on" });
  await sendTurn(app, "Hello again");
  await app.waitFor(async () => (await clips(app)).length >= 1, { timeoutMs: 90_000, what: "the reply to be spoken" });
  assert.equal(archive.requests.length, 1, "the voice model was fetched once");
  assert.deepEqual(await notes(app), ["Preparing voice…", null], "the note showed while the voice was prepared");
  assert.equal(await app.evaluate(() => document.getElementById("voice-note")), null, "the note is gone once the voice is ready");
  assert.ok(existsSync(path.join(data, MODEL_DIR, "model.onnx")), "the model is installed");
  assertClipOf((await clips(app))[0], await synthesized(app, REPLY), "the reply");
});

test('a reply is spoken sentence by sentence; with "Speak as the reply arrives" its first sentence plays while the rest arrives', TIMEOUT, async (t) => {
  const FIRST = "Nice to meet you.";
  const SECOND = "Where are you from?";
  const { home } = await speechUser(t);
  const service = await startFakeService();
  t.after(() => service.stop());
  service.respond("/chat", chatReply([`${FIRST} `, SECOND], { delayMs: 50 }));
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  await watchSpeech(app);
  const [first, second] = [await synthesized(app, FIRST), await synthesized(app, SECOND)];
  const assertTurn = (played, what) => {
    assert.equal(played.length, 2, `${what}: one clip per sentence, each once`);
    assertClipOf(played[0], first, `${what}: the first sentence`);
    assertClipOf(played[1], second, `${what}: the second sentence`);
    const firstEnds = played[0].startedAt + (played[0].length / played[0].rate) * 1000;
    assert.ok(played[1].startedAt >= firstEnds - 20, `${what}: no overlap: ${JSON.stringify(played.map(({ head, ...c }) => c))}`);
  };

  // Off (the default): spoken once the reply is complete.
  await sendTurn(app, "Hi, I'm Ana.");
  await app.waitFor(async () => (await clips(app)).filter((c) => c.endedAt !== null).length >= 2, {
    timeoutMs: 60_000,
    what: "both sentences to be played",
  });
  assertTurn(await clips(app), "off");
  assert.ok(
    (await clips(app)).every((c) => !c.replyStreaming),
    "off: nothing spoken before the reply ended",
  );

  // On: the first sentence is spoken as soon as the second begins to arrive.
  await app.click("#settings-button");
  await app.waitForElement("#settings-speak-as-arrives");
  await app.click("#settings-speak-as-arrives");
  await app.waitForPage(() => document.getElementById("settings-speak-as-arrives").checked, { what: "the box to be checked" });
  await app.click(".modal-close");
  await app.waitForPage(() => document.getElementById("dialog-settings") === null, { what: "the dialog to close" });
  service.respond("/chat", chatReply([`${FIRST} `, "Where", " are you from?"], { delayMs: 3000 }));
  await sendTurn(app, "I'm from Lisbon.");
  await app.waitFor(async () => (await clips(app)).filter((c) => c.endedAt !== null).length >= 4, {
    timeoutMs: 60_000,
    what: "both sentences of the second reply to be played",
  });
  const played = (await clips(app)).slice(2);
  assertTurn(played, "on");
  assert.equal(played[0].replyStreaming, true, "on: the first sentence started while the reply was arriving");
});

test("the help pop-up opens under the ?, keeps presses inside it, and closes on the ? or a press elsewhere", TIMEOUT, async (t) => {
  const service = await practiceService(t);
  const app = await launchApp({ t, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#speech-help-button", { timeoutMs: 15_000 });
  const open = () => app.evaluate(() => document.getElementById("speech-help") !== null);
  const waitOpen = (want, what) => app.waitForPage((w) => (document.getElementById("speech-help") !== null) === w, { args: [want], what });

  await app.click("#speech-help-button");
  await waitOpen(true, "the pop-up to open");
  const [button, pop] = [await app.rect("#speech-help-button"), await app.rect("#speech-help")];
  assert.equal(button.width, 16);
  assert.equal(pop.width, 244);
  assert.ok(pop.y >= button.y + button.height, `under the ?: ${JSON.stringify({ button, pop })}`);
  assert.ok(Math.abs(pop.x + pop.width - (button.x + button.width)) <= 1, `aligned to its right edge: ${JSON.stringify({ button, pop })}`);
  assert.equal(
    await app.evaluate(() => document.getElementById("speech-help").innerText.replace(/\s+/g, " ").trim()),
    "Speak replies — the assistant's answer is read aloud. Speak corrections — the suggested better phrasing is read aloud too.",
  );

  await app.click("#speech-help p");
  await sleep(300);
  assert.equal(await open(), true, "a press inside keeps it open");
  await app.click("#speech-help-button");
  await waitOpen(false, "the ? to close it");

  await app.click("#speech-help-button");
  await waitOpen(true, "the pop-up to open again");
  await app.click("#composer-input");
  await waitOpen(false, "a press elsewhere to close it");
});
