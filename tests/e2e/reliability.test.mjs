// Faults below the page, on the real binary: a keyring that stops answering (before the
// start, or in the middle of a run), speech-model downloads whose body is not the model,
// and an application that dies under the test's feet.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { AppGoneError, launchApp, newHome, repoRoot, runOk, serveLoopback, sleep, waitFor } from "./harness/index.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
const TOKEN = "tok-reliability-7d2e";
const REPLY = "Hello there!";
// The keyring's time limit on the native side.
const KEYRING_LIMIT_MS = 10_000;
const DOWNLOAD_FAILED = "Couldn't download the speech model. Check your connection.";
const NOT_STORED = "Your sign-in could not be saved in the system keyring; it lasts until Quelvio closes.";

/** Stops this user's Secret Service (as a keyring waiting on an unseen prompt would be) until the test ends. */
async function stopKeyring(t, home) {
  const out = await home.run("dbus-send", [
    "--session",
    "--print-reply",
    "--dest=org.freedesktop.DBus",
    "/org/freedesktop/DBus",
    "org.freedesktop.DBus.GetConnectionUnixProcessID",
    "string:org.freedesktop.secrets",
  ]);
  const pid = Number(/uint32 (\d+)/.exec(out.stdout)?.[1]);
  assert.ok(pid > 0, `the keyring's pid: ${out.stdout} ${out.stderr}`);
  process.kill(pid, "SIGSTOP");
  const resume = () => {
    try {
      process.kill(pid, "SIGCONT");
    } catch {
      // already gone
    }
  };
  t.after(resume);
  return resume;
}

async function typeTurn(app, text) {
  await app.click("#composer-input");
  await app.type(text);
  await app.waitForPage((want) => document.getElementById("composer-input").value === want, {
    args: [text],
    timeoutMs: 20_000,
    what: `"${text}" in the composer`,
  });
  await app.key("Return");
}

const waitForReplyText = (app, count, timeoutMs) =>
  app.waitForPage((reply, want) => document.body.textContent.split(reply).length - 1 >= want, { args: [REPLY, count], timeoutMs, what: `reply ${count}` });

test("a keyring stopped before the start: the window draws at once, the sign-in says it is kept in memory, the turn is answered", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  await stopKeyring(t, home);
  const service = await startFakeService();
  t.after(() => service.stop());
  // No sign-in providers: the dialog offers the manual token field.
  service.respond("/health", { json: { status: "ok" } });

  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  // The page's own clock: from its navigation to the first sight of the composer.
  const drewAt = await app.waitForPage(() => document.querySelector("#composer-input") && performance.now(), {
    timeoutMs: 20_000,
    what: "the composer",
  });
  assert.ok(drewAt < KEYRING_LIMIT_MS, `the window drew ${Math.round(drewAt)} ms after the page started`);

  // No token can be read: after the one wait the turn asks for a sign-in.
  const sentAt = Date.now();
  await typeTurn(app, "I goed home");
  await app.waitForElement("#signin-token", { timeoutMs: KEYRING_LIMIT_MS + 15_000 });
  const askedAfter = Date.now() - sentAt;
  assert.equal(service.calls("/chat").length, 0);

  await app.click("#signin-token");
  await app.type(TOKEN);
  await app.waitForPage((want) => document.getElementById("signin-token").value === want, {
    args: [TOKEN],
    timeoutMs: 20_000,
    what: "the token in its field",
  });
  const notice = await app.waitForPage(() => document.querySelector("#signin-not-stored")?.textContent, {
    timeoutMs: 20_000,
    what: "the notice that the sign-in is kept in memory",
  });
  assert.equal(notice, NOT_STORED);

  await app.click("#dialog-signin .modal-close");
  await app.waitForPage(() => !document.getElementById("dialog-signin"), { what: "the dialog to close" });
  await app.click("#composer-input");
  const composer = await app.evaluate(() => document.getElementById("composer-input").value);
  if (composer !== "I goed home") await app.type("I goed home");
  const secondAt = Date.now();
  await app.key("Return");
  await waitForReplyText(app, 1, 10_000);
  const answeredAfter = Date.now() - secondAt;
  // One stuck keyring costs one wait, not one per request.
  assert.ok(answeredAfter < 5000, `the reply took ${answeredAfter} ms (the first send waited ${askedAfter} ms)`);
  assert.equal(service.calls("/chat").at(-1).headers.authorization, `Bearer ${TOKEN}`);
  assert.ok(app.running(), "the application lives");
});

test("a keyring that stops answering in the middle of a run: turns keep their replies and the application lives", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  // The stored token is read in the background from the start.
  await sleep(1500);
  await stopKeyring(t, home);

  const firstAt = Date.now();
  await typeTurn(app, "I goed home");
  // The stored sign-in is looked for once (the keyring's time limit), then the token read at start is used.
  await waitForReplyText(app, 1, KEYRING_LIMIT_MS + 20_000);
  const firstMs = Date.now() - firstAt;

  const secondAt = Date.now();
  await typeTurn(app, "She go to school");
  await waitForReplyText(app, 2, 15_000);
  const secondMs = Date.now() - secondAt;
  assert.ok(secondMs < 8000, `the second turn took ${secondMs} ms (the first ${firstMs} ms)`);
  for (const call of service.calls("/chat")) assert.equal(call.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(service.calls("/chat").length, 2);
  assert.ok(app.running(), "the application lives");
});

test("a wait on the page ends at once, naming the cause, when the application has died", TIMEOUT, async (t) => {
  const app = await launchApp({ t });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  process.kill(app.pid, "SIGKILL");
  const started = Date.now();
  await assert.rejects(
    app.waitForPage(() => false, { timeoutMs: 120_000, what: "something that never comes" }),
    (error) => error instanceof AppGoneError && error.message.includes(`pid ${app.pid}`) && /has ended/.test(error.message),
  );
  assert.ok(Date.now() - started < 15_000, `noticed after ${Date.now() - started} ms`);
});

// What the generated model decodes every recording to.
const MODEL_TEXT = "Hello world.";

async function makeModel(dir, name, text) {
  const file = path.join(dir, name);
  await runOk("/usr/bin/python3", [path.join(repoRoot, "tests/fixtures/make_tiny_whisper_model.py"), file, "--text", ` ${text}`], {
    timeoutMs: 60_000,
  });
  return readFileSync(file);
}

/** Serves the queued bodies to successive requests for /ggml-base.bin, then the last one again. */
async function startModelServer(t, bodies) {
  const requests = [];
  const server = await serveLoopback(t, (req, res) => {
    requests.push(req.url);
    const { bytes, declareLength } = bodies[Math.min(requests.length - 1, bodies.length - 1)];
    const headers = { "content-type": "application/octet-stream" };
    if (declareLength) headers["content-length"] = bytes.length;
    res.writeHead(200, headers);
    res.end(bytes);
  });
  return { url: server.url("/ggml-base.bin"), requests };
}

test("a speech model download whose body is not the model fails with a clear text and leaves nothing; a retry against a good server works", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const good = await makeModel(home.path, "good.bin", MODEL_TEXT);
  const other = await makeModel(home.path, "other.bin", "Goodbye.");
  const bad = [
    { name: "an HTML page", bytes: Buffer.from("<!doctype html><title>Sign in</title><p>Please sign in"), declareLength: true },
    { name: "an empty body", bytes: Buffer.alloc(0), declareLength: true },
    { name: "a body cut short", bytes: good.subarray(0, Math.floor(good.length / 2)), declareLength: false },
    { name: "a model with another checksum", bytes: other, declareLength: true },
  ];
  const server = await startModelServer(t, [...bad, { name: "the model", bytes: good, declareLength: true }]);
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({
    home,
    t,
    env: {
      QUELVIO_MOCK_CAPTURE: "1",
      QUELVIO_STT_MODEL_URL: server.url,
      QUELVIO_STT_MODEL_SHA256: createHash("sha256").update(good).digest("hex"),
      QUELVIO_SERVICE_URL: service.url,
    },
  });
  const dataDir = path.join(home.env.XDG_DATA_HOME, "com.quelvio.app");
  const button = () => app.evaluate(() => document.querySelector("#speak-button")?.textContent ?? null);
  await app.waitForElement("#speak-button", { timeoutMs: 20_000 });

  for (const [index, body] of bad.entries()) {
    await app.click("#speak-button");
    const shown = await app.waitForPage((count) => document.querySelector("#voice-error")?.textContent && document.querySelector("#speak-button").textContent === "Speak" && count, {
      args: [index + 1],
      timeoutMs: 30_000,
      what: `the failure of ${body.name}`,
    });
    assert.ok(shown);
    assert.equal(await app.evaluate(() => document.querySelector("#voice-error").textContent), DOWNLOAD_FAILED, body.name);
    assert.equal(server.requests.length, index + 1, body.name);
    assert.ok(!existsSync(path.join(dataDir, "ggml-base.bin")), `no model file after ${body.name}`);
    assert.ok(!existsSync(path.join(dataDir, "ggml-base.part")), `no partial file after ${body.name}`);
  }

  // The good server: the model arrives, recording starts, and it recognises.
  await app.click("#speak-button");
  await waitFor(async () => (await button()) === "Stop ●", { timeoutMs: 30_000, what: "recording after the retry" });
  assert.equal(await app.evaluate(() => document.querySelector("#voice-error")), null);
  assert.ok(readFileSync(path.join(dataDir, "ggml-base.bin")).equals(good));
  await sleep(1000);
  await app.click("#speak-button");
  await app.waitForPage((want) => document.getElementById("composer-input").value === want, {
    args: [MODEL_TEXT],
    timeoutMs: 30_000,
    what: "the recognised text",
  });
  assert.equal(server.requests.length, bad.length + 1);
});
