// The conversation partner on this computer, on the real binaries: the application
// fetches the conversation model on first start (with the download bar), starts
// quelvio-service as its child with a fresh secret, and talks to it without any
// sign-in; the service ends with the application, comes back after it was killed, is
// never started twice, and nobody else can use it.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, readdir, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { launchApp, newHome, runEnv, sendTurn, serveLoopback, tinyConversationModel, waitFor, sleep } from "./harness/index.mjs";

const TIMEOUT = { timeout: 900_000 };
const APP_ORIGIN = "quelvio-app://app";
const LEARNER = "I goed to school yesterday";
// The tiny model's answers run to their token limit; on a busy machine an evaluation
// can outlast the page's 45 s limit on a turn's requests, which is not what is tested here.
const SLOW_MACHINE = { QUELVIO_TURN_TIME_LIMIT_MS: "240000" };
// A turn is done when its reply has ended and its correction card has been checked.
const CHECKED_TURN = { timeoutMs: 270_000, withCorrection: true };

let tinyModel; // the tiny GGUF model's bytes

before(async () => {
  tinyModel = await tinyConversationModel();
  assert.ok(existsSync(serviceBinary()), `${serviceBinary()} is missing: build it first (scripts/build.sh)`);
});

/** The practice service program the application starts: the one beside it. */
function serviceBinary() {
  return path.join(path.dirname(runEnv.binary), "quelvio-service");
}

/**
 * Serves the model at /model.gguf, padded to a few megabytes (bytes after the last
 * tensor are never read) so the download reports progress on the way, in 256 KB steps.
 * Answers only once `release()` is called, so a test can watch the whole download.
 */
async function startModelServer(t) {
  const body = Buffer.concat([tinyModel, Buffer.alloc(3_200_000)]);
  let release;
  const released = new Promise((resolve) => (release = resolve));
  let requests = 0;
  let requested;
  const firstRequest = new Promise((resolve) => (requested = resolve));
  const server = await serveLoopback(t, async (req, res) => {
    if (req.url !== "/model.gguf") {
      res.writeHead(404).end();
      return;
    }
    requests += 1;
    requested();
    await released;
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length });
    for (let offset = 0; offset < body.length && !res.destroyed; offset += 262_144) {
      res.write(body.subarray(offset, offset + 262_144));
      await sleep(120);
    }
    res.end();
  });
  return {
    url: server.url("/model.gguf"),
    release: () => release(),
    requested: () => firstRequest,
    requests: () => requests,
  };
}

/** A user whose application data folder already holds the model (no download). */
async function userWithModel(t) {
  const home = await newHome({ t });
  const data = path.join(home.dataHome, "com.quelvio.app");
  await mkdir(data, { recursive: true });
  const file = path.join(data, "conversation-model.gguf");
  await writeFile(file, tinyModel);
  return home;
}

/** The running quelvio-service processes of this user (by its HOME), with their parent. */
async function servicesOf(home) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = (await readFile(`/proc/${entry}/cmdline`, "utf8")).split("\0");
      if (!argv.slice(0, 2).some((arg) => path.basename(arg) === "quelvio-service")) continue;
      const environ = (await readFile(`/proc/${entry}/environ`, "utf8")).split("\0");
      if (!environ.includes(`HOME=${home.path}`)) continue;
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (fields[0] === "Z") continue;
      found.push({ pid: Number(entry), parent: Number(fields[1]), argv, environ });
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

async function oneService(home, what) {
  return waitFor(
    async () => {
      const services = await servicesOf(home);
      return services.length === 1 ? services[0] : null;
    },
    { timeoutMs: 30_000, what },
  );
}

const gone = (home, pid) =>
  waitFor(async () => !(await servicesOf(home)).some((s) => s.pid === pid), {
    timeoutMs: 15_000,
    what: `service ${pid} to end`,
  });

const noSignInAsked = (app) => app.evaluate(() => document.querySelector("#dialog-signin") === null);

test("first start: the model downloads with the bar, a typed turn is answered and corrected without a sign-in, and the service ends with the app", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const model = await startModelServer(t);
  const app = await launchApp({ t, home, env: { ...SLOW_MACHINE, QUELVIO_LLM_MODEL_URL: model.url } });
  await model.requested();
  model.release();

  const shown = await app.waitForPage(() => document.querySelector("#download-text")?.textContent.match(/^Downloading conversation model… \d+% \(\d+\/\d+ MB\)$/)?.[0], {
    timeoutMs: 30_000,
    what: "the download bar for the conversation model",
  });
  assert.match(shown, /^Downloading conversation model…/);
  await app.waitForPage(() => document.querySelector("#download-bar") === null, {
    timeoutMs: 60_000,
    what: "the download bar to go when the model is in place",
  });
  assert.equal(model.requests(), 1);

  const service = await oneService(home, "the practice service");
  assert.equal(service.parent, app.pid, "the application's own child");
  assert.ok(service.argv.includes("--exit-with-parent"));
  const stateDir = path.join(home.dataHome, "com.quelvio.app/partner-state");
  assert.equal(service.argv[service.argv.indexOf("--state-dir") + 1], stateDir, "conversation states kept in the data folder");
  const token = service.environ.find((v) => v.startsWith("QUELVIO_SERVICE_TOKEN="))?.split("=")[1] ?? "";
  assert.ok(token.length >= 32, "a secret in the service's environment");
  assert.ok(!service.argv.some((arg) => arg.includes(token)), "never on its command line");

  const turn = await sendTurn(app, LEARNER, CHECKED_TURN);
  assert.ok(turn.reply.length > 0 && !turn.reply.startsWith("⚠"), `a reply, not a warning: ${JSON.stringify(turn.reply)}`);
  assert.equal(turn.card, "done", `the correction card: ${turn.cardText}`);
  assert.ok(await noSignInAsked(app), "no sign-in dialog");
  assert.equal(await app.evaluate(() => document.querySelector("#offline-banner") === null), true);

  const log = await readFile(path.join(home.dataHome, "com.quelvio.app/logs/service.log"), "utf8");
  assert.match(log, /starting the practice service/);
  assert.ok(!log.includes(token), "the secret is not logged");

  assert.equal(await app.close(), true, "the application ended by itself when its window closed");
  await gone(home, service.pid);
  assert.ok(
    (await readdir(stateDir)).some((name) => name.endsWith(".state")),
    "the conversation's state was saved",
  );
});

test("a killed service is started again for the next turn; a second start and a killed app leave no second service behind", TIMEOUT, async (t) => {
  const home = await userWithModel(t);
  const model = await startModelServer(t);
  const app = await launchApp({ t, home, env: { ...SLOW_MACHINE, QUELVIO_LLM_MODEL_URL: model.url } });

  const first = await sendTurn(app, LEARNER, CHECKED_TURN);
  assert.ok(!first.reply.startsWith("⚠"), first.reply);
  const service = await oneService(home, "the practice service");

  process.kill(service.pid, "SIGKILL");
  await gone(home, service.pid);
  const second = await sendTurn(app, "And today I go to the park", CHECKED_TURN);
  assert.ok(second.reply.length > 0 && !second.reply.startsWith("⚠"), `answered after the restart: ${second.reply}`);
  assert.equal(second.card, "done", second.cardText);
  const restarted = await oneService(home, "one practice service again");
  assert.notEqual(restarted.pid, service.pid);
  assert.equal(restarted.parent, app.pid);
  assert.equal(model.requests(), 0, "the model on disk is never fetched again");
  assert.ok(await noSignInAsked(app));

  // A second start forwards to the running instance and starts no service of its own.
  const again = await home.run(runEnv.binary, [], { timeoutMs: 15_000 });
  assert.equal(again.code, 0, again.stderr);
  await sleep(1500);
  assert.deepEqual(
    (await servicesOf(home)).map((s) => s.pid),
    [restarted.pid],
  );

  // Killed without a chance to clean up, the application still takes its service along.
  process.kill(app.pid, "SIGKILL");
  await gone(home, restarted.pid);
});

test("a service that stops answering is ended and started again within the turn, and the window says so meanwhile", TIMEOUT, async (t) => {
  const home = await userWithModel(t);
  const app = await launchApp({ t, home, env: SLOW_MACHINE });
  const first = await sendTurn(app, LEARNER, CHECKED_TURN);
  assert.ok(!first.reply.startsWith("⚠"), first.reply);
  const service = await oneService(home, "the practice service");

  // Stopped, not ended: it holds its port and answers nothing, as a hung process does.
  process.kill(service.pid, "SIGSTOP");
  t.after(() => {
    try {
      process.kill(service.pid, "SIGCONT");
    } catch {
      // ended, as it should be
    }
  });
  await app.evaluate(() => {
    window.__restartingShown = null;
    new MutationObserver(() => {
      const notice = document.getElementById("partner-restarting");
      if (notice) window.__restartingShown = notice.textContent;
    }).observe(document.body, { childList: true, subtree: true });
    return true;
  });
  const second = await sendTurn(app, "And today I go to the park", CHECKED_TURN);
  assert.ok(second.reply.length > 0 && !second.reply.startsWith("⚠"), `answered after the restart: ${second.reply}`);
  assert.equal(second.card, "done", second.cardText);
  assert.equal(await app.evaluate(() => window.__restartingShown), "Restarting the conversation partner…");
  assert.equal(await app.evaluate(() => document.getElementById("partner-restarting")), null, "the notice goes once it answers");
  await gone(home, service.pid);
  const restarted = await oneService(home, "one practice service again");
  assert.notEqual(restarted.pid, service.pid);
  const log = await readFile(path.join(home.dataHome, "com.quelvio.app/logs/service.log"), "utf8");
  assert.match(log, /did not answer its health check within 2 s.*; it is started again/);
});

test("only the application can use its service: no token, another origin or another host name is refused", TIMEOUT, async (t) => {
  const home = await userWithModel(t);
  const app = await launchApp({ t, home });
  await app.waitForPage(() => document.querySelector("#composer-input") !== null, { what: "the composer" });
  const answer = await app.invokeNative("prepare_partner", {});
  assert.ok(answer.ok, JSON.stringify(answer));
  const { baseUrl, token } = answer.ok;
  assert.match(baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  const service = await oneService(home, "the practice service");

  const body = JSON.stringify({ messages: [{ role: "user", content: "Hello" }] });
  const post = (headers) => fetch(`${baseUrl}/chat`, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body });

  // Another process of this computer, with no token or a guessed one.
  assert.equal((await post({})).status, 401);
  assert.equal((await post({ Authorization: "Bearer guessed" })).status, 401);
  assert.equal((await post({ Authorization: `Bearer ${token.slice(0, -1)}x` })).status, 401);
  const evaluate = await fetch(`${baseUrl}/evaluate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ text: "I goed", context: [] }),
  });
  assert.equal(evaluate.status, 401);
  // The token is what makes the difference.
  const allowed = await post({ Authorization: `Bearer ${token}` });
  assert.equal(allowed.status, 200);
  await allowed.text();

  // A web page of another origin: the preflight does not let it send, and no answer
  // names it as allowed to read.
  const preflight = (origin) =>
    fetch(`${baseUrl}/chat`, {
      method: "OPTIONS",
      headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization,content-type" },
    });
  const ours = await preflight(APP_ORIGIN);
  assert.equal(ours.headers.get("access-control-allow-origin"), APP_ORIGIN);
  for (const origin of ["https://evil.example", "http://127.0.0.1:8000", "null", "quelvio-app://other"]) {
    const theirs = await preflight(origin);
    const allowedOrigin = theirs.headers.get("access-control-allow-origin");
    assert.ok(allowedOrigin !== origin && allowedOrigin !== "*", `${origin} was allowed: ${allowedOrigin}`);
    const health = await fetch(`${baseUrl}/health`, { headers: { Origin: origin } });
    assert.ok(health.headers.get("access-control-allow-origin") !== origin, `${origin} may read /health`);
    await health.text();
  }

  // A page that rebinds its own host name to 127.0.0.1 sends its own name as Host.
  const { request } = await import("node:http");
  const withHost = (host) =>
    new Promise((resolve, reject) => {
      const req = request(`${baseUrl}/health`, { headers: { Host: host } }, (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      });
      req.on("error", reject);
      req.end();
    });
  const port = new URL(baseUrl).port;
  assert.equal(await withHost(`127.0.0.1:${port}`), 200);
  for (const host of [`evil.example:${port}`, "evil.example", `localhost.evil.example:${port}`]) {
    const status = await withHost(host);
    assert.ok(status >= 400, `Host ${host} answered ${status}`);
  }

  // The service listens on loopback only.
  const hexPort = Number(port).toString(16).toUpperCase().padStart(4, "0");
  const listeners = [];
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of (await readFile(table, "utf8")).split("\n").slice(1)) {
      const [, local, , state] = line.trim().split(/\s+/);
      if (local?.endsWith(`:${hexPort}`) && state === "0A") listeners.push(local);
    }
  }
  assert.deepEqual(listeners, [`0100007F:${hexPort}`]);
  assert.ok(service.pid > 0);
});
