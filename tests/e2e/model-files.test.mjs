// Model files on the real binary: a damaged conversation model is fetched again once and
// the service starts on the new file; a model that cannot be read is named to the learner
// and kept; a download dropped at 60 % is taken up again with Range and ends whole; a
// model larger than the disk is named and not asked for again; a voice archive that
// carries the learner's file names installs the voice and touches nothing else.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, stat, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { randomBytes } from "node:crypto";
import { launchApp, newHome, repoRoot, runOk, sendTurn, serveLoopback, tinyConversationModel, waitFor } from "./harness/index.mjs";

const TIMEOUT = { timeout: 300_000 };
const PYTHON = "/usr/bin/python3";
const APP_DATA = "com.quelvio.app";

let tinyModel; // a small GGUF model the service can load

before(async () => {
  tinyModel = await tinyConversationModel();
});

/**
 * A model server at /model.gguf whose answers the test writes: `answer(req, res, n)` for
 * the n-th request (from 0). Records each request's Range and If-Range.
 */
async function startModelServer(t, answer) {
  const requests = [];
  const server = await serveLoopback(t, (req, res) => {
    if (req.url !== "/model.gguf") return void res.writeHead(404).end();
    requests.push({ range: req.headers.range ?? null, ifRange: req.headers["if-range"] ?? null });
    answer(req, res, requests.length - 1);
  });
  return { url: server.url("/model.gguf"), requests };
}

const serveWhole = (body) => (req, res) => {
  res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
  res.end(body);
};

async function homeWithData(t) {
  const home = await newHome({ t });
  const data = path.join(home.dataHome, APP_DATA);
  await mkdir(data, { recursive: true });
  return { home, data, model: path.join(data, "conversation-model.gguf") };
}

test("a half model and GGUF + garbage on disk are fetched again once, logged, and the service starts on the new file", TIMEOUT, async (t) => {
  for (const [name, damaged] of [
    ["the first half", tinyModel.subarray(0, tinyModel.length >> 1)],
    ["GGUF and random bytes", Buffer.concat([Buffer.from("GGUF"), randomBytes(200_000)])],
  ]) {
    const { home, data, model } = await homeWithData(t);
    await writeFile(model, damaged);
    const server = await startModelServer(t, serveWhole(tinyModel));
    const app = await launchApp({ t, home, env: { QUELVIO_LLM_MODEL_URL: server.url } });

    const answer = await app.invokeNative("prepare_partner", {});
    assert.ok(answer.ok?.baseUrl, `${name}: the service is prepared: ${JSON.stringify(answer)}`);
    assert.equal(server.requests.length, 1, `${name}: fetched once`);
    assert.ok((await readFile(model)).equals(tinyModel), `${name}: the model is the served one`);
    const log = await readFile(path.join(data, "logs/service.log"), "utf8");
    assert.match(log, /the conversation model .* is not usable \(the model file is damaged: .*\); it is deleted and fetched again/);
    assert.equal((await app.invokeNative("prepare_partner", {})).ok?.baseUrl, answer.ok.baseUrl, `${name}: kept`);
    assert.equal(server.requests.length, 1, `${name}: not fetched again`);
    await app.close();
  }
});

test("a model that cannot be read is named in the partner's bubble and kept; nothing is downloaded", TIMEOUT, async (t) => {
  const { home, model } = await homeWithData(t);
  // A folder in the model's place: reading it fails, as a file without read permission would
  // for a learner (the tests run as root, whom permissions do not stop).
  await mkdir(path.join(model, "kept"), { recursive: true });
  const server = await startModelServer(t, serveWhole(tinyModel));
  const app = await launchApp({ t, home, env: { QUELVIO_LLM_MODEL_URL: server.url } });

  const { reply: bubble } = await sendTurn(app, "Hello there");

  assert.equal(bubble, `⚠ the conversation partner on this computer could not start: can't read ${model}: Is a directory`);
  assert.ok(existsSync(path.join(model, "kept")), "the learner's file is kept");
  assert.equal(server.requests.length, 0);
});

test("a download dropped at 60 % is asked for again from there with Range and If-Range, and the model ends whole", TIMEOUT, async (t) => {
  const { home, model } = await homeWithData(t);
  // Padded so that 60 % is a few megabytes (bytes after the last tensor are never read).
  const body = Buffer.concat([tinyModel, Buffer.alloc(3_000_000)]);
  const cut = Math.floor(body.length * 0.6);
  const etag = '"tiny-v1"';
  const server = await startModelServer(t, (req, res, n) => {
    if (n === 0) {
      res.writeHead(200, { "Content-Length": body.length, ETag: etag });
      res.write(body.subarray(0, cut), () => setTimeout(() => res.socket.destroy(), 200));
      return;
    }
    const start = Number(/^bytes=(\d+)-$/.exec(req.headers.range ?? "")?.[1]);
    if (req.headers["if-range"] !== etag || !(start < body.length)) return void serveWhole(body)(req, res);
    res.writeHead(206, {
      "Content-Length": body.length - start,
      "Content-Range": `bytes ${start}-${body.length - 1}/${body.length}`,
      ETag: etag,
    });
    res.end(body.subarray(start));
  });
  const app = await launchApp({ t, home, env: { QUELVIO_LLM_MODEL_URL: server.url } });

  const answer = await app.invokeNative("prepare_partner", {});

  assert.ok(answer.ok?.baseUrl, `the service is prepared: ${JSON.stringify(answer)}`);
  assert.deepEqual(server.requests, [
    { range: null, ifRange: null },
    { range: `bytes=${cut}-`, ifRange: etag },
  ]);
  assert.ok((await readFile(model)).equals(body), "byte-identical to the served file");
  assert.ok(!existsSync(path.join(path.dirname(model), "conversation-model.part")));
});

test("a model larger than the disk is named in the partner's bubble and not asked for again by the next turn", TIMEOUT, async (t) => {
  const { home, model } = await homeWithData(t);
  const petabyte = 1_000_000_000_000_000;
  const server = await startModelServer(t, (req, res) => {
    res.writeHead(200, { "Content-Length": String(petabyte), ETag: '"huge"' });
    res.write(Buffer.alloc(4096)); // and then nothing: the answer is read no further
  });
  const app = await launchApp({ t, home, env: { QUELVIO_LLM_MODEL_URL: server.url } });

  const { reply: first } = await sendTurn(app, "Hello there");
  const { reply: second } = await sendTurn(app, "Are you there");

  const expected = /^⚠ the conversation partner on this computer could not start: not enough disk space for the conversation model \(1000000050 MB needed, \d+ MB free\)$/;
  assert.match(first, expected);
  assert.match(second, expected);
  assert.equal(server.requests.length, 1, "no request while the space is not there");
  assert.ok(!existsSync(model) && !existsSync(path.join(path.dirname(model), "conversation-model.part")), "nothing kept");
});

test("a voice archive with the learner's file names at its top installs the voice and leaves the store and the conversation model untouched", TIMEOUT, async (t) => {
  const { home, data, model } = await homeWithData(t);
  const staging = path.join(home.path, "staging");
  await runOk(PYTHON, [path.join(repoRoot, "tests/fixtures/make_tiny_kokoro.py"), staging], { timeoutMs: 120_000 });
  await writeFile(path.join(staging, "store.sqlite3"), "not your store");
  await writeFile(path.join(staging, "conversation-model.gguf"), "GGUF fake model");
  const archive = path.join(home.path, "hostile.tar.bz2");
  await runOk("tar", ["-cjf", archive, "-C", staging, "kokoro-en-v0_19", "store.sqlite3", "conversation-model.gguf"]);
  const archiveBytes = await readFile(archive);
  const voices = await serveLoopback(t, (req, res) => {
    res.writeHead(200, { "Content-Length": archiveBytes.length });
    res.end(archiveBytes);
  });
  await writeFile(model, tinyModel);

  const app = await launchApp({
    t,
    home,
    env: { QUELVIO_TTS_MODEL_URL: voices.url("/kokoro.tar.bz2") },
  });
  const store = path.join(data, "store.sqlite3");
  await waitFor(() => existsSync(store), { timeoutMs: 30_000, what: "the application's store" });
  const storeBefore = await readFile(store);
  const storeInode = (await stat(store)).ino;

  const answer = await app.invokeNative("prepare_tts", {});

  assert.deepEqual(answer, { ok: null });
  assert.ok(existsSync(path.join(data, "kokoro-en-v0_19", "model.onnx")), "the voice is installed");
  assert.ok((await readFile(model)).equals(tinyModel), "the conversation model is untouched");
  assert.equal((await stat(store)).ino, storeInode, "the store file is the same file");
  assert.ok((await readFile(store)).equals(storeBefore), "and byte-identical");
  assert.ok(!(await readFile(store, "utf8")).includes("not your store"));
  // The page still reads its history from it.
  const loaded = await app.invokeNative("store_load", {});
  assert.ok(loaded.ok, `the store still loads: ${JSON.stringify(loaded)}`);
});
