// The partner on this computer, timed on the real binaries with the model on disk:
//  - the service alone, started by hand with the application's command line: start to
//    "model loaded" (/health ready);
//  - the application: its process start to "ready to talk" (prepare_partner answered:
//    the service is started and has loaded the model);
//  - from pressing Send (the Enter key in the composer) to the first reply character on
//    the screen, next to the same two requests made straight to the service in the same
//    order (the evaluation once the reply has begun), to their first reply piece, and
//    beside both, the two sent at once as a plain client would. Turns
//    alternate between the two ways, each with a sentence of its own so that no answer
//    comes from a cache the other one filled. A random-weight model's evaluation would
//    run to its token limit, so each turn hangs up on both requests once the first piece
//    is in (on the page: Stop), and the next turn starts once the service is idle again.
//
// Run by bench/partner/run.sh through scripts/e2e.sh. Needs QUELVIO_PARTNER_BENCH_MODEL.
// Prints figures only.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import path from "node:path";
import { launchApp, newHome, sleep, waitFor } from "../../tests/e2e/harness/index.mjs";

const TURNS = 3; // of each way, after one warm-up turn on the page
const PLACES = ["market", "cinema", "museum", "library", "station", "stadium", "theatre", "airport", "harbour", "village"];
const sentence = (i) => `Yesterday I goed to the ${PLACES[i % PLACES.length]} with my friend and we buyed some food.`;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run bench/partner/run.sh`);
  return value;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0).padStart(6)} ms`;

/** When a process started, in Date.now() time (10 ms steps). */
function processStart(pid) {
  const ticks = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const now = Date.now();
  const uptime = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);
  return now - (uptime - startTicks / ticks) * 1000;
}

// Plain requests on a connection of their own: services come and go on ports the
// system hands out again, and a kept-alive connection to an earlier one would fail.
function request(url, { method = "GET", headers = {}, body, signal } = {}) {
  return new Promise((resolve, reject) => {
    const length = body === undefined ? {} : { "Content-Length": Buffer.byteLength(body) };
    const req = httpRequest(url, { method, headers: { ...headers, ...length }, agent: false, signal }, (response) => {
      // A service killed for the next turn resets what is still open; readers see it themselves.
      response.on("error", () => {});
      resolve(response);
    });
    req.on("error", reject);
    req.end(body);
  });
}

async function health(baseUrl) {
  const response = await request(`${baseUrl}/health`);
  let text = "";
  for await (const chunk of response) text += chunk;
  return JSON.parse(text);
}

/** Reads a /chat answer until its first piece that is not only white space (as on the screen). */
async function firstPiece(response) {
  const decoder = new TextDecoder();
  let buffer = "";
  let reply = "";
  for await (const chunk of response) {
    buffer += decoder.decode(chunk, { stream: true });
    const lines = buffer.split("\n");
    buffer = lines.pop();
    for (const line of lines) {
      const data = line.startsWith("data:") ? line.slice(5).trim() : "";
      if (data && data !== "[DONE]") reply += JSON.parse(data).delta ?? "";
      if (reply.trim() !== "") return performance.now();
    }
  }
  return null;
}

/** The service alone, as the application starts it: start to model loaded. */
async function serviceAlone(binary, model) {
  const started = performance.now();
  const child = spawn(binary, ["--backend", "llama", "--model", model, "--host", "127.0.0.1", "--port", "0", "--auth", "none"], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, QUELVIO_SERVICE_TOKEN: "bench-secret" },
    stdio: ["ignore", "pipe", "ignore"],
  });
  try {
    const url = await new Promise((resolve, reject) => {
      let out = "";
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (text) => {
        out += text;
        const match = /^listening (http:\/\/\S+)$/m.exec(out);
        if (match) resolve(match[1]);
      });
      child.on("exit", (code) => reject(new Error(`the service ended (${code})`)));
    });
    const listening = performance.now();
    await waitFor(async () => (await health(url)).state === "ready", {
      timeoutMs: 300_000,
      intervalMs: 10,
      what: "the service alone to load the model",
    });
    return { listening: listening - started, ready: performance.now() - started };
  } finally {
    child.kill("SIGTERM");
  }
}

/**
 * The two requests of a turn straight to the service: time to the first reply piece.
 * `together`: both at once, evaluation first, as a plain client would send them; else
 * the evaluation once the reply has begun, as the application does on this computer.
 */
async function directTurn(baseUrl, token, text, { together }) {
  const headers = { "Content-Type": "application/json", Authorization: `Bearer ${token}` };
  // Hung up once the reply's first piece is in: the service then cancels it.
  const hangUp = new AbortController();
  const evaluate = () =>
    request(`${baseUrl}/evaluate`, {
      method: "POST",
      headers,
      body: JSON.stringify({ text, context: [] }),
      signal: hangUp.signal,
    }).catch(() => {});
  const started = performance.now();
  if (together) evaluate();
  const response = await request(`${baseUrl}/chat`, {
    method: "POST",
    headers,
    body: JSON.stringify({ messages: [{ role: "user", content: text }] }),
  });
  assert.equal(response.statusCode, 200);
  const first = await firstPiece(response);
  if (!together) evaluate();
  // Nothing after the first piece is measured: hang up on both.
  response.destroy();
  hangUp.abort();
  return first - started;
}

/**
 * The application runs in a session of its own, and the kernel shares the CPU between
 * sessions before it looks at a process's priority: the application's session (and the
 * service it starts) gets this benchmark's session priority, so that other work on the
 * machine does not weigh on one side of the comparison only.
 */
function sharePriority(pid) {
  try {
    const nice = /nice (-?\d+)/.exec(readFileSync("/proc/self/autogroup", "utf8"))?.[1];
    if (nice !== undefined) writeFileSync(`/proc/${pid}/autogroup`, nice);
  } catch {
    // no autogroups here, or not allowed: the figures then carry the machine's load
  }
}

/** A short reply, hung up on at its first piece: the service has run once and is idle again. */
async function warmUp(baseUrl, token) {
  const response = await request(`${baseUrl}/chat`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ messages: [{ role: "user", content: "Hello there." }] }),
  });
  await firstPiece(response);
  response.destroy();
  await waitFor(async () => (await health(baseUrl)).active === 0, {
    timeoutMs: 120_000,
    intervalMs: 100,
    what: "the warm-up reply to end",
  });
}

/**
 * The application's service, idle again: whatever the previous turn left running was
 * hung up on and is cancelled by the service. Returns its address.
 */
async function idleService(app) {
  const answer = await app.invokeNative("prepare_partner", {});
  assert.ok(answer.ok, JSON.stringify(answer));
  await waitFor(async () => (await health(answer.ok.baseUrl)).active === 0, {
    timeoutMs: 120_000,
    intervalMs: 100,
    what: "the previous turn's requests to end",
  });
  // The service tidies its memory after a busy spell; a turn on the page starts seconds
  // later anyway (typing), so the straight ones wait as long.
  await sleep(3000);
  return answer.ok;
}

// Runs once in the page: the moment Enter is pressed in the composer and the moment
// the frame after the first reply character's arrival is drawn.
function installProbe() {
  const bench = (window.__partnerBench = { sent: null, shown: null });
  document.addEventListener(
    "keydown",
    (event) => {
      if (event.key === "Enter" && !event.shiftKey && event.target?.id === "composer-input") bench.sent = performance.now();
    },
    true,
  );
  new MutationObserver(() => {
    if (bench.sent === null || bench.shown !== null) return;
    const replies = document.querySelectorAll("[data-testid=bubble][data-role=assistant]");
    const reply = replies[replies.length - 1];
    if (!reply || reply.textContent.trim() === "") return;
    bench.shown = -1;
    requestAnimationFrame(() => (bench.shown = performance.now()));
  }).observe(document.getElementById("root"), { subtree: true, childList: true, characterData: true });
  return true;
}

async function pageTurn(app, text) {
  await app.click("#history-new");
  await app.waitForPage(() => document.querySelectorAll("[data-testid=bubble]").length === 0, { what: "a new conversation" });
  await app.evaluate(() => Object.assign(window.__partnerBench, { sent: null, shown: null }));
  await app.click("#composer-input");
  await app.type(text);
  // Typed keys reach a busy page late; Enter goes once they all have.
  await app.waitForPage((typed) => document.querySelector("#composer-input").value === typed, {
    timeoutMs: 60_000,
    what: "the typed sentence",
    args: [text],
  });
  await app.key("Return");
  const figures = await app.waitForPage(() => window.__partnerBench.shown > 0 && window.__partnerBench, {
    timeoutMs: 300_000,
    what: "the first reply character",
  });
  const reply = await app.evaluate(() => [...document.querySelectorAll("[data-testid=bubble][data-role=assistant]")].at(-1).textContent);
  assert.ok(!reply.startsWith("⚠"), `the turn failed: ${reply}`);
  // End the turn; the next one gets a service of its own.
  await app.evaluate(() => void document.querySelector("#stop-button")?.click());
  await app.waitForPage(() => document.querySelector("#send-button") !== null && !document.querySelector(".caret"), {
    timeoutMs: 300_000,
    what: "the turn to end",
  });
  return figures.shown - figures.sent;
}

/** The bridge's part of a turn in the page: one prepare_partner round trip with the service running. */
const prepareRoundTrip = (app) =>
  app.evaluate(async () => {
    const start = performance.now();
    // As the page's bridge does: a reply that says "pending" is followed by the answer.
    let reply = await window.webkit.messageHandlers.quelvio.postMessage("prepare_partner\n{}");
    if (typeof reply === "string" && reply.startsWith('{"pending":')) reply = await window.__quelvioAnswers.wait(JSON.parse(reply).pending);
    const answer = JSON.parse(reply);
    if (!answer.ok) throw new Error(JSON.stringify(answer));
    return performance.now() - start;
  });

test("the partner on this computer: start to ready, Send to the first reply character", { timeout: 3_600_000 }, async (t) => {
  const model = required("QUELVIO_PARTNER_BENCH_MODEL");
  const binary = path.join(path.dirname(required("QUELVIO_BINARY")), "quelvio-service");

  // The service alone, twice: the first run reads the model into the page cache.
  await serviceAlone(binary, model);
  const alone = await serviceAlone(binary, model);

  const home = await newHome({ t });
  const data = path.join(home.dataHome, "com.quelvio.app");
  mkdirSync(data, { recursive: true });
  symlinkSync(path.resolve(model), path.join(data, "conversation-model.gguf"));
  const app = await launchApp({ t, home, env: { QUELVIO_LLM_MODEL_URL: "http://127.0.0.1:9/not-used" } });
  const started = processStart(app.pid);
  sharePriority(app.pid);
  const pageLoaded = Date.now();
  // Waits for the page's own preparation (one at a time), then answers at once.
  const answer = await app.invokeNative("prepare_partner", {});
  const ready = Date.now();
  assert.ok(answer.ok, JSON.stringify(answer));

  assert.equal(await app.evaluate(installProbe), true);
  const bridge = [];
  for (let i = 0; i < 5; i++) bridge.push(await prepareRoundTrip(app));

  await warmUp(answer.ok.baseUrl, answer.ok.token);
  const onPage = async (text) => {
    await idleService(app);
    return pageTurn(app, text);
  };
  const straight = async (text, together) => {
    const { baseUrl, token } = await idleService(app);
    return directTurn(baseUrl, token, text, { together });
  };
  const page = [];
  const direct = [];
  const together = [];
  // Each figure is printed as it comes, and a failure shows what the service logged.
  const measure = async (what, list, run, { optional = false } = {}) => {
    try {
      const figure = await run();
      console.log(`# ${what}: ${figure.toFixed(0)} ms`);
      list?.push(figure);
    } catch (error) {
      const log = path.join(data, "logs", "service.log");
      let tail = "";
      try {
        tail = readFileSync(log, "utf8")
          .split("\n")
          .filter((line) => !line.startsWith("GET /health"))
          .slice(-20)
          .join("\n");
      } catch {
        tail = "(no service log)";
      }
      console.log(`# ${what} failed: ${error.stack ?? error}\n# the service log ends:\n${tail}`);
      if (!optional) throw error;
    }
  };
  await measure("warm-up turn on the page", null, () => onPage(sentence(0)));
  for (let i = 0; i < TURNS; i++) {
    await measure("page turn", page, () => onPage(sentence(1 + 3 * i)));
    await measure("straight, in the application's order", direct, () => straight(sentence(2 + 3 * i), false));
    // Beside the comparison, not part of it: a failure here leaves the other figures.
    await measure("straight, both at once", together, () => straight(sentence(3 + 3 * i), true), { optional: true });
  }

  const lines = [
    `the partner on this computer, model ${model}`,
    `  the service alone (page cache warm): listening after ${ms(alone.listening)}, model loaded after ${ms(alone.ready)}`,
    `  the application: process start to page loaded (WebDriver start-up included) ${ms(pageLoaded - started)}`,
    `                   process start to ready to talk (service started, model loaded) ${ms(ready - started)}`,
    `  prepare_partner round trip from the page, service running (median of ${bridge.length}): ${bridge.map((x) => x.toFixed(1)).join(", ")} ms`,
    `  Send to first reply character on screen (median of ${page.length}): ${ms(median(page))}  [${page.map((x) => x.toFixed(0)).join(", ")}]`,
    `  the same requests straight to the service, in the application's order, to the first piece (median of ${direct.length}): ${ms(median(direct))}  [${direct.map((x) => x.toFixed(0)).join(", ")}]`,
    `  ratio application / straight: ${(median(page) / median(direct)).toFixed(3)}  (goal: at most 1.05)`,
    `  both requests at once, evaluation first (a plain client), to the first piece (median of ${together.length}): ${together.length ? ms(median(together)) : "-"}  [${together.map((x) => x.toFixed(0)).join(", ")}]`,
  ];
  console.log(lines.join("\n"));
});
