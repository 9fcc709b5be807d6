// The first start of a learner whose partner runs on this computer, on the real binaries:
// a model host that refuses the connection (what failed, its cause on a line of its own,
// the log where the README says, Retry fetching again once a server answers), and a model
// served slowly (its size, share and time left, then a conversation). Screenshots in light
// and dark, at 1280 × 800 and 820 × 560.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { freePort, launchApp, newHome, serveLoopback, sleep, tinyConversationModel } from "./harness/index.mjs";

const TIMEOUT = { timeout: 600_000 };
const SIZES = [
  [1280, 800],
  [820, 560],
];
// The tiny model's answers run to their token limit; on a busy machine an evaluation can
// outlast the page's 45 s limit on a turn's requests, which is not what is tested here.
const SLOW_MACHINE = { QUELVIO_TURN_TIME_LIMIT_MS: "240000" };

let tinyModel;

before(async () => {
  tinyModel = await tinyConversationModel();
});

/**
 * Serves the model at /model.gguf on `port` (0: any), padded so that the download takes a
 * few seconds at `bytesPerSecond` (bytes after the last tensor are never read).
 */
async function serveModel(t, { port = 0, padding = 0, bytesPerSecond = Infinity } = {}) {
  const body = Buffer.concat([tinyModel, Buffer.alloc(padding)]);
  let requests = 0;
  const server = await serveLoopback(
    t,
    async (req, res) => {
      if (req.url !== "/model.gguf") return void res.writeHead(404).end();
      requests += 1;
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
      const piece = 65_536;
      for (let at = 0; at < body.length && !res.destroyed; at += piece) {
        res.write(body.subarray(at, at + piece));
        if (Number.isFinite(bytesPerSecond)) await sleep((piece / bytesPerSecond) * 1000);
      }
      res.end();
    },
    { port },
  );
  return { url: server.url("/model.gguf"), requests: () => requests };
}

const text = (app, css) => app.execute(`return document.querySelector(${JSON.stringify(css)})?.textContent ?? null;`);

for (const appearance of ["light", "dark"]) {
  test(`a model host that refuses: what failed and why, the log, and Retry fetching again (${appearance})`, TIMEOUT, async (t) => {
    const home = await newHome({ t, appearance });
    const port = await freePort();
    const app = await launchApp({ t, home, env: { ...SLOW_MACHINE, QUELVIO_LLM_MODEL_URL: `http://127.0.0.1:${port}/model.gguf` } });
    await app.waitForElement("#partner-failure", { timeoutMs: 60_000 });
    assert.equal(
      await text(app, "#partner-failure .partner-failure-text span"),
      "⚠ Quelvio couldn't download its conversation partner: its server does not answer. Press Retry later, or choose an online practice service in Settings.",
    );
    const cause = await text(app, "#partner-cause");
    assert.match(cause, /127\.0\.0\.1/, `the native cause: ${cause}`);
    assert.match(await text(app, "#welcome-partner-status"), /^Quelvio couldn't download its conversation partner/);
    assert.equal(await app.execute(`return document.getElementById("offline-banner");`), null, "no server advice for a partner on this computer");
    const log = await readFile(path.join(home.dataHome, "com.quelvio.app/logs/service.log"), "utf8");
    assert.match(log, new RegExp(`could not be fetched from http://127\\.0\\.0\\.1:${port}/model\\.gguf`));
    for (const [width, height] of SIZES) {
      await app.resize(width, height);
      await sleep(300);
      await app.screenshot(`first-start-refused-${appearance}-${width}x${height}.png`);
    }

    // The host answers now: Retry fetches the model again and the partner gets ready.
    const model = await serveModel(t, { port });
    await app.click("#partner-retry");
    await app.waitForPage(() => document.getElementById("partner-failure") === null && document.getElementById("partner-status") === null, {
      timeoutMs: 120_000,
      what: "the partner to be ready after Retry",
    });
    assert.equal(model.requests(), 1, "Retry fetched the model");
    assert.equal(await app.execute(`return document.getElementById("offline-banner");`), null);
  });
}

test("a model served slowly: its size, share and time left while it downloads, then a conversation", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  // About 6 s at 640 kB/s.
  const model = await serveModel(t, { padding: 4_000_000 - tinyModel.length, bytesPerSecond: 640_000 });
  const app = await launchApp({ t, home, env: { ...SLOW_MACHINE, QUELVIO_LLM_MODEL_URL: model.url } });
  const shown = await app.waitForPage(
    () => {
      const status = document.getElementById("partner-status")?.textContent ?? "";
      return /left\. You can look around meanwhile\.$/.test(status) ? status : null;
    },
    { timeoutMs: 60_000, what: "the download with its time left" },
  );
  assert.match(shown, /^Downloading the conversation partner \(4 MB\) — \d+ %, (about (a|\d+) minutes? left|less than a minute left)\. You can look around meanwhile\.$/);
  assert.equal(await text(app, "#welcome-partner-status"), shown);
  await app.screenshot("first-start-downloading-1280x800.png");
  await app.waitForPage(() => document.getElementById("partner-status") === null, { timeoutMs: 120_000, what: "the download to end" });
  assert.equal(model.requests(), 1);

  await app.click("#welcome-skip");
  await app.click("#composer-input");
  await app.type("I goed to school yesterday");
  await app.key("Return");
  const reply = await app.waitForPage(
    () => {
      const bubble = document.querySelector("[data-testid=bubble][data-role=assistant]");
      return bubble && !bubble.querySelector(".caret") ? bubble.textContent : null;
    },
    { timeoutMs: 270_000, what: "the partner's reply" },
  );
  assert.ok(reply.length > 0 && !reply.startsWith("⚠"), `a reply: ${reply}`);
});
