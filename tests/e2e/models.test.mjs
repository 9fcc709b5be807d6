// The models from the Settings dialog on the real binary: "Download models now" fetches
// the speech model and the voice model from loopback model servers with progress and one
// model-download-finished, a second press (after the dialog was opened again) fetches
// nothing and still finishes once, and "Delete models" removes both with no event.
// The partner here is the online service, so the conversation model is not asked for.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { existsSync, readFileSync } from "node:fs";
import { launchApp, newHome, repoRoot, runOk, serveLoopback } from "./harness/index.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const PYTHON = "/usr/bin/python3";

/** Serves files by path on the loopback interface and records what was asked for. */
async function startFileServer(t, files) {
  const requests = [];
  const server = await serveLoopback(t, (req, res) => {
    requests.push(req.url);
    const file = files[req.url];
    if (!file) return void res.writeHead(404).end();
    const body = readFileSync(file);
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": body.length });
    res.end(body);
  });
  return { url: server.url, requests };
}

async function openSettings(app) {
  await app.click("#settings-button");
  await app.waitForElement("#data-download", { timeoutMs: 10_000 });
}

async function closeSettings(app) {
  await app.click("#dialog-settings .modal-close");
  await app.waitForPage(() => document.querySelector("#data-download") === null, { what: "the dialog to close" });
}

test("Download models now and Delete models from the Settings dialog", { timeout: 300_000 }, async (t) => {
  const home = await newHome({ t });
  const whisper = path.join(home.path, "tiny-ggml.bin");
  const archive = path.join(home.path, "kokoro-en-v0_19.tar.bz2");
  await runOk(PYTHON, [path.join(repoRoot, "tests/fixtures/make_tiny_whisper_model.py"), whisper], { timeoutMs: 60_000 });
  await runOk(PYTHON, [path.join(repoRoot, "tests/fixtures/make_tiny_kokoro.py"), path.join(home.path, "staging"), "--archive", archive], {
    timeoutMs: 120_000,
  });
  const models = await startFileServer(t, { "/ggml-base.bin": whisper, "/kokoro-en-v0_19.tar.bz2": archive });
  const service = await startFakeService();
  t.after(() => service.stop());

  const app = await launchApp({
    t,
    home,
    env: {
      QUELVIO_SERVICE_URL: service.url,
      QUELVIO_STT_MODEL_URL: models.url("/ggml-base.bin"),
      QUELVIO_TTS_MODEL_URL: models.url("/kokoro-en-v0_19.tar.bz2"),
    },
  });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  // Every event the native side delivers to the page, in order.
  await app.evaluate(() => {
    const bridge = window.__quelvioBridge;
    const deliver = bridge.deliver;
    window.__events = [];
    bridge.deliver = (event, payload) => {
      window.__events.push({ event, payload });
      return deliver(event, payload);
    };
    return true;
  });
  const events = () => app.evaluate(() => window.__events);
  const finished = async () => (await events()).filter((e) => e.event === "model-download-finished").length;
  const data = path.join(home.dataHome, "com.quelvio.app");
  const speechModel = path.join(data, "ggml-base.bin");
  const voiceModel = path.join(data, "kokoro-en-v0_19", "model.onnx");

  await openSettings(app);
  const deleteLabel = await app.evaluate(() => document.querySelector("#data-delete-models").textContent);
  assert.equal(deleteLabel, "Delete models (~450 MB)", "the online partner needs no conversation model");
  await app.click("#data-download");
  await app.waitForPage(() => document.querySelector("#model-status")?.textContent === "Models installed.", {
    timeoutMs: 120_000,
    what: "Models installed.",
  });
  assert.deepEqual(models.requests, ["/ggml-base.bin", "/kokoro-en-v0_19.tar.bz2"], "the speech model, then the voice model");
  assert.ok(existsSync(speechModel) && existsSync(voiceModel), "both models are on disk");
  assert.ok(!existsSync(path.join(data, "kokoro.tar.bz2")) && !existsSync(path.join(data, "kokoro-en-v0_19.tar.bz2")), "no archive left");
  const labels = new Set((await events()).filter((e) => e.event === "model-progress").map((e) => JSON.parse(e.payload).label));
  assert.deepEqual([...labels].sort(), ["speech model", "voice model"].sort(), "progress of both downloads");
  assert.equal(await finished(), 1, "one model-download-finished");

  // Pressed again in a newly opened dialog: nothing to fetch, and still one event.
  await closeSettings(app);
  await openSettings(app);
  await app.click("#data-download");
  await app.waitForPage(() => document.querySelector("#model-status")?.textContent === "Models installed.", {
    timeoutMs: 60_000,
    what: "Models installed. again",
  });
  assert.equal(models.requests.length, 2, "no request when both models are present");
  assert.equal(await finished(), 2, "one more model-download-finished");

  // Delete models: both go, no event.
  const before = (await events()).length;
  await app.click("#data-delete-models");
  await app.waitForElement("#data-confirm-delete", { timeoutMs: 10_000 });
  await app.click("#data-confirm-delete");
  await app.waitForPage(() => document.querySelector("#model-status")?.textContent === "Models removed.", {
    timeoutMs: 60_000,
    what: "Models removed.",
  });
  assert.ok(!existsSync(speechModel), "the speech model is gone");
  assert.ok(!existsSync(path.join(data, "kokoro-en-v0_19")), "the voice model is gone");
  assert.equal((await events()).length, before, "clear_models sends no event");
});

test("Delete models while a download runs: the download stops, its bar goes and the button works again", { timeout: 300_000 }, async (t) => {
  const home = await newHome({ t });
  // A speech model that arrives a little and then waits.
  const server = await serveLoopback(t, (req, res) => {
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": 150_000_000 });
    res.write(Buffer.alloc(3_000_000));
  });
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({
    t,
    home,
    env: { QUELVIO_SERVICE_URL: service.url, QUELVIO_STT_MODEL_URL: server.url("/ggml-base.bin") },
  });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  await openSettings(app);
  await app.click("#data-download");
  await app.waitForElement("#download-bar", { timeoutMs: 30_000 });
  assert.equal(await app.evaluate(() => document.querySelector("#data-download").disabled), true, "busy while it downloads");

  await app.click("#data-delete-models");
  await app.waitForElement("#data-confirm-delete", { timeoutMs: 10_000 });
  await app.click("#data-confirm-delete");
  await app.waitForPage(() => document.querySelector("#download-bar") === null, { timeoutMs: 20_000, what: "the bar to go" });
  await app.waitForPage(() => document.querySelector("#data-download")?.disabled === false, {
    timeoutMs: 20_000,
    what: "Download models now to work again",
  });
  assert.equal(await app.evaluate(() => document.querySelector("#model-status")?.textContent), "Models removed.");
  const data = path.join(home.dataHome, "com.quelvio.app");
  assert.ok(!existsSync(path.join(data, "ggml-base.part")) && !existsSync(path.join(data, "ggml-base.bin")), "nothing of the model is left");
});
