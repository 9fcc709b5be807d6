// Speaking instead of typing, on the real binary: the speech model downloads from a
// loopback server with the download bar showing, push-to-talk fills the composer from
// the mock microphone, and hands-free mode hears real speech through a PulseAudio pipe
// source, ends the turn on the pause, sends it and listens again.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { closeSync, constants, openSync, statSync, writeSync } from "node:fs";
import { launchApp, newHome, repoRoot, runOk, serveLoopback, sleep, streamFilePaced, waitFor } from "./harness/index.mjs";
import { startPipeMicrophone } from "./harness/pulse.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
// What the generated model decodes every recording to, trimmed as the recogniser returns it.
const MODEL_TEXT = "Hello world.";
const PYTHON = "/usr/bin/python3";

async function makeTinyModel(dir) {
  const file = path.join(dir, "tiny-ggml.bin");
  await runOk(PYTHON, [path.join(repoRoot, "tests/fixtures/make_tiny_whisper_model.py"), file, "--text", ` ${MODEL_TEXT}`], {
    timeoutMs: 60_000,
  });
  return { file, size: statSync(file).size };
}

/**
 * Serves one model file on the loopback interface, with its length declared, in pieces
 * of `chunkBytes` every `delayMs` so that a download lasts long enough to be watched.
 */
async function startModelServer(t, file, { chunkBytes = 64 * 1024, delayMs = 0 } = {}) {
  const requests = [];
  const server = await serveLoopback(t, (req, res) => {
    requests.push(req.url);
    if (req.url !== "/ggml-base.bin") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": statSync(file).size });
    streamFilePaced(res, file, { chunkBytes, delayMs });
  });
  return { url: server.url("/ggml-base.bin"), requests };
}

/**
 * A PulseAudio daemon of the test's own user whose default source reads a FIFO of
 * 16 kHz mono 16-bit samples, and a writer that keeps that FIFO fed in real time:
 * silence, except for the utterances handed to say().
 */
async function startMicrophone(t, home) {
  const fifo = await startPipeMicrophone(t, home);

  // Non-blocking: while nobody records, the daemon stops reading and the pipe fills up;
  // audio written then is simply dropped, as a real microphone's would be.
  const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
  const bytesPerMs = 32;
  const started = Date.now();
  let written = 0;
  let queue = [];
  let spoken = 0;
  const timer = setInterval(() => {
    const due = (Date.now() - started) * bytesPerMs - written;
    if (due < 640) return;
    const chunk = Buffer.alloc(due);
    let filled = 0;
    while (queue.length && filled < due) {
      const head = queue[0];
      const n = head.copy(chunk, filled, 0, Math.min(head.length, due - filled));
      filled += n;
      if (n === head.length) {
        queue.shift();
        spoken++;
      } else queue[0] = head.subarray(n);
    }
    try {
      writeSync(fd, chunk);
    } catch (error) {
      // EPIPE: the daemon has gone at the end of the test.
      if (error.code === "EPIPE") clearInterval(timer);
      else if (error.code !== "EAGAIN") throw error;
    }
    written += due;
  }, 20);
  t.after(() => {
    clearInterval(timer);
    closeSync(fd);
  });
  return {
    env: { PULSE_SERVER: `unix:${path.join(home.env.XDG_RUNTIME_DIR, "pulse/native")}` },
    /** Queues an utterance; resolves when its last sample has gone into the FIFO. */
    async say(samples) {
      queue.push(samples);
      const target = spoken + queue.length;
      await waitFor(() => spoken >= target, { timeoutMs: 30_000, intervalMs: 50, what: "the utterance to be played" });
    },
  };
}

/** Synthetic speech as 16 kHz mono 16-bit samples. */
function speech(text) {
  return execFileSync("sh", ["-c", 'espeak-ng -s 150 --stdout "$1" | sox -t wav - -t raw -r 16000 -e signed -b 16 -c 1 -', "sh", text], {
    maxBuffer: 16 * 1024 * 1024,
  });
}

// Keeps every text the download bar shows, and null whenever it disappears, in order.
function recordDownloadBar(app) {
  return app.execute(`
    window.__e2eBar = [];
    const note = () => {
      const text = document.querySelector("#download-bar") ? document.querySelector("#download-text")?.textContent ?? "" : null;
      const log = window.__e2eBar;
      if (log.length === 0 ? text !== null : log[log.length - 1] !== text) log.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  `);
}

const buttonText = (app, id) => app.execute(`return document.querySelector(${JSON.stringify(id)})?.textContent ?? null;`);
const waitForButton = (app, id, text, timeoutMs = 30_000) => waitFor(async () => (await buttonText(app, id)) === text, { timeoutMs, what: `${id} to read ${text}` });
const composerValue = (app) => app.execute("return document.querySelector('#composer-input').value;");

test("Speak downloads the speech model with the bar showing, then Stop puts the heard text into the composer", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const model = await makeTinyModel(home.path);
  assert.ok(model.size > 1_000_000, "the model should be big enough for a progress event before the last one");
  // About 0.6 MB a second: the download takes a few seconds.
  const server = await startModelServer(t, model.file, { chunkBytes: 64 * 1024, delayMs: 100 });
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({
    home,
    t,
    env: { QUELVIO_MOCK_CAPTURE: "1", QUELVIO_STT_MODEL_URL: server.url, QUELVIO_SERVICE_URL: service.url },
  });
  await app.waitForElement("#speak-button", { timeoutMs: 20_000 });
  await recordDownloadBar(app);
  assert.equal(await buttonText(app, "#speak-button"), "Speak");

  await app.click("#speak-button");
  await waitFor(() => app.execute("return document.querySelector('#download-bar') !== null;"), {
    timeoutMs: 15_000,
    what: "the download bar",
  });
  assert.equal(await buttonText(app, "#speak-button"), "Preparing…");
  await waitForButton(app, "#speak-button", "Stop ●");
  await waitFor(() => app.execute("return document.querySelector('#download-bar') === null;"), {
    what: "the download bar to go",
  });

  const shown = await app.execute("return window.__e2eBar;");
  assert.equal(shown.at(-1), null, `the bar disappears at the end: ${JSON.stringify(shown)}`);
  const texts = shown.slice(0, -1);
  assert.ok(texts.length >= 1 && !texts.includes(null), JSON.stringify(shown));
  const totalMb = Math.round(model.size / 1e6);
  let lastPercent = -1;
  for (const text of texts) {
    const match = /^Downloading speech model… (\d+)% \((\d+)\/(\d+) MB\)$/.exec(text);
    assert.ok(match, `bar text ${JSON.stringify(text)}`);
    const [percent, received, total] = match.slice(1).map(Number);
    assert.equal(total, totalMb, text);
    assert.ok(percent >= lastPercent && percent <= 100 && received <= total, JSON.stringify(shown));
    lastPercent = percent;
  }
  assert.ok(lastPercent < 100 || texts.length > 1, `progress before the end was shown: ${JSON.stringify(shown)}`);
  assert.deepEqual(server.requests, ["/ggml-base.bin"]);

  // The mock microphone has been recording meanwhile; Stop recognises it.
  await sleep(1000);
  await app.click("#speak-button");
  await waitFor(async () => (await composerValue(app)) === MODEL_TEXT, { timeoutMs: 30_000, what: "the recognised text" });
  await waitForButton(app, "#speak-button", "Speak");
  assert.equal(await app.execute("return document.querySelector('#voice-error');"), null);

  // A second recording does not fetch the model again and adds to what is there.
  await app.click("#speak-button");
  await waitForButton(app, "#speak-button", "Stop ●");
  await sleep(500);
  await app.click("#speak-button");
  await waitFor(async () => (await composerValue(app)) === `${MODEL_TEXT} ${MODEL_TEXT}`, {
    timeoutMs: 30_000,
    what: "the second text appended",
  });
  assert.deepEqual(server.requests, ["/ggml-base.bin"]);
  assert.equal(service.calls("/chat").length, 0, "push-to-talk never sends by itself");
});

test("hands-free hears real speech, ends the turn on the pause, sends it and listens again", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const microphone = await startMicrophone(t, home);
  const model = await makeTinyModel(home.path);
  const server = await startModelServer(t, model.file);
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({
    home,
    t,
    // No mock capture: the web view records from the PulseAudio daemon above.
    env: { ...microphone.env, QUELVIO_STT_MODEL_URL: server.url, QUELVIO_SERVICE_URL: service.url },
  });
  // A stored access token, read by the page at start.
  assert.deepEqual(await app.invokeNative("credential_set", { key: "quelvio.auth.token", value: "e2e-token" }), { ok: null });
  await app.execute("location.reload();");
  await app.waitForElement("#hands-free-button", { timeoutMs: 20_000 });
  await app.waitForPage(() => document.querySelector("#hands-free-button").textContent === "Hands-free");

  await app.click("#hands-free-button");
  await waitForButton(app, "#hands-free-button", "● Listening — Stop");
  assert.equal(await app.execute("return document.querySelector('#speak-button').disabled;"), true);

  // Some quiet first (never the end of a turn), then one sentence, then the pause.
  await sleep(1500);
  await microphone.say(speech("Hello, I would like to practise my English today."));
  const spokenAt = Date.now();
  await waitForButton(app, "#hands-free-button", "Thinking…", 15_000);
  const chat = await service.waitForCall("/chat", { timeoutMs: 20_000 });
  const heardAfter = Date.now() - spokenAt;
  assert.ok(heardAfter < 15_000, `the pause, not the 30 s limit, ended the turn (${heardAfter} ms)`);
  assert.deepEqual(chat.body.messages.at(-1), { role: "user", content: MODEL_TEXT });
  const evaluate = await service.waitForCall("/evaluate");
  assert.equal(evaluate.body.text, MODEL_TEXT);
  assert.equal(chat.headers.authorization, "Bearer e2e-token");

  // The learner's bubble, the partner's reply, and listening again.
  await app.waitForPage((text) => [...document.querySelectorAll('[data-testid="bubble"][data-role="user"]')].some((b) => b.textContent.includes(text)), {
    args: [MODEL_TEXT],
    what: "the learner's bubble",
  });
  await waitForButton(app, "#hands-free-button", "● Listening — Stop");
  assert.equal(await app.execute("return document.querySelector('#voice-error');"), null);

  // The next sentence is a turn of its own.
  await sleep(500);
  await microphone.say(speech("Yesterday I went to the market with my sister."));
  await service.waitForCall("/chat", { after: 1, timeoutMs: 30_000 });
  await waitForButton(app, "#hands-free-button", "● Listening — Stop");

  await app.click("#hands-free-button");
  await waitForButton(app, "#hands-free-button", "Hands-free");
  assert.equal(await app.execute("return document.querySelector('#speak-button').disabled;"), false);
  assert.deepEqual(server.requests, ["/ggml-base.bin"]);
});

test("without any microphone the web view's refusal is shown and both controls return to rest", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const model = await makeTinyModel(home.path);
  const server = await startModelServer(t, model.file);
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({
    home,
    t,
    // Neither mock devices nor a sound server: no capture device at all.
    env: {
      PULSE_SERVER: `unix:${path.join(home.path, "no-such-socket")}`,
      QUELVIO_STT_MODEL_URL: server.url,
      QUELVIO_SERVICE_URL: service.url,
    },
  });
  await app.waitForElement("#speak-button", { timeoutMs: 20_000 });
  const refusal = await app.evaluate(async () => {
    try {
      (await navigator.mediaDevices.getUserMedia({ audio: true })).getTracks().forEach((track) => track.stop());
      return null;
    } catch (error) {
      return { isError: error instanceof Error, message: String(error?.message ?? "") };
    }
  });
  assert.ok(refusal, "this run needs a machine where capture is refused");
  const expected = refusal.isError && refusal.message ? refusal.message : "microphone unavailable";

  await app.click("#speak-button");
  await app.waitForElement("#voice-error", { timeoutMs: 30_000 });
  assert.equal(await app.text("#voice-error"), expected);
  await waitForButton(app, "#speak-button", "Speak");

  await app.click("#hands-free-button");
  await waitFor(async () => service.calls("/chat").length === 0 && (await buttonText(app, "#hands-free-button")) === "Hands-free", {
    what: "hands-free to switch itself off",
  });
  assert.equal(await app.text("#voice-error"), expected);
  assert.equal(await app.execute("return document.querySelector('#hands-free-button').getAttribute('aria-pressed');"), "false");
  // The model was fetched once, by the first preparation.
  assert.deepEqual(server.requests, ["/ggml-base.bin"]);
});
