// quelvio-service (llama backend) against llama.cpp's own server: the same model file, the
// same threads, the same prompts and sampling, one server asked at a time.
//
//   node bench/llm/compare.mjs --model M.gguf --threads N --service BIN --server BIN [--rounds 3]
//
// Prints, for each server and as ratios (quelvio / llama-server):
//   (a) tokens per second of a whole chat reply (512 tokens) from its first piece to its
//       last, timed by the client, the tokens counted by the server itself (quelvio:
//       /health tokensGenerated, read before and after; llama-server: its final timings)
//   (b) time to the first reply piece of a chat, alone, and while an evaluation of the
//       turn is being generated beside it
// Medians over the rounds. Prompts are never reused (each round's turn differs) and the
// server's prompt cache is off, so both read every prompt in full.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const MODEL = arg("--model");
const THREADS = Number(arg("--threads", "2"));
const SERVICE = arg("--service", path.join(root, "build/quelvio-service"));
const SERVER = arg("--server", path.join(root, "build/llama-tools/bin/llama-server"));
const ROUNDS = Number(arg("--rounds", "3"));
const CONTEXT = 4096; // per sequence, as the service's default
const PARALLEL = 4;
const CHAT_TOKENS = 512; // the service's reply limit; llama-server is asked for the same
const EVALUATION_TOKENS = 1024;
const REQUEST_LIMIT_MS = 600_000;
const TOKEN = "bench-token-5d1e0c3a9b7f2468";

if (!MODEL) throw new Error("--model is required");

// The prompts and the grammar the service uses, read from its sources, so llama-server is
// asked exactly the same.
const promptsSource = readFileSync(path.join(root, "service/core/prompts.cpp"), "utf8");
const grammarSource = readFileSync(path.join(root, "service/backend/llama/evaluation_grammar.cpp"), "utf8");
const cString = (body) => JSON.parse(`"${body}"`);
const partnerPrompt = [
  ...promptsSource.match(/partner_prompt =([\s\S]*?);/)[1].matchAll(/"((?:[^"\\]|\\.)*)"/g),
].map((m) => cString(m[1])).join("");
const evaluatorPrompt = promptsSource.match(/evaluator_text =\s*R"\(([\s\S]*?)\)";/)[1];
const grammar = grammarSource.match(/R"gbnf\(([\s\S]*?)\)gbnf"/)[1];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length - 1) / 2)];
};

function startProcess(binary, args, env, announce) {
  const child = spawn(binary, args, { env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary} did not start:\n${log.slice(-2000)}`)), 300_000);
    const watch = (text) => {
      log += text;
      const match = announce(log);
      if (match) {
        clearTimeout(timer);
        resolve(match);
      }
    };
    child.stdout.setEncoding("utf8").on("data", watch);
    child.stderr.setEncoding("utf8").on("data", watch);
    exited.then((code) => reject(new Error(`${binary} ended (${code}):\n${log.slice(-2000)}`)));
  });
  return {
    url,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

async function untilOk(check, what, limitMs = 300_000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    try {
      if (await check()) return;
    } catch {
      // not up yet
    }
    await sleep(200);
  }
  throw new Error(`timed out: ${what}`);
}

// Reads a server-sent event stream, calling onData(json or "[DONE]") for each data line.
async function readEvents(response, onData) {
  const decoder = new TextDecoder();
  let buffer = "";
  for await (const chunk of response.body) {
    buffer += decoder.decode(chunk, { stream: true });
    let at;
    while ((at = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, at).trim();
      buffer = buffer.slice(at + 1);
      if (!line.startsWith("data:")) continue;
      const value = line.slice(5).trim();
      if (onData(value === "[DONE]" ? value : JSON.parse(value)) === false) return;
    }
  }
}

// Each server behind the same three operations.
const quelvio = {
  name: "quelvio-service",
  async start() {
    this.process = startProcess(
      SERVICE,
      ["--host", "127.0.0.1", "--port", "0", "--backend", "llama", "--model", MODEL, "--threads", String(THREADS),
        "--context", String(CONTEXT), "--parallel", String(PARALLEL)],
      { QUELVIO_SERVICE_TOKEN: TOKEN, GGML_NO_BACKTRACE: "1" },
      (log) => /^listening (http:\/\/\S+)$/m.exec(log)?.[1],
    );
    this.url = await this.process.url;
    await untilOk(async () => (await this.health()).state === "ready", "quelvio-service ready");
  },
  async health() {
    return (await fetch(`${this.url}/health`)).json();
  },
  headers() {
    return { authorization: `Bearer ${TOKEN}`, "content-type": "application/json" };
  },
  // Streams a chat reply; onPiece(now) for each piece, false to stop reading.
  async chat(turns, onPiece, signal) {
    const response = await fetch(`${this.url}/chat`, { method: "POST", headers: this.headers(), body: JSON.stringify({ messages: turns }), signal });
    if (!response.ok) throw new Error(`chat ${response.status}`);
    await readEvents(response, (data) => (data === "[DONE]" ? false : data.delta ? onPiece(performance.now()) : true));
  },
  async tokensPerSecond(turns) {
    const before = (await this.health()).tokensGenerated;
    let first;
    let last;
    await this.chat(turns, (now) => {
      first ??= now;
      last = now;
      return true;
    });
    await this.idle();
    return ((await this.health()).tokensGenerated - before - 1) / ((last - first) / 1000);
  },
  // Starts an evaluation; `generating` resolves once its first token is out.
  evaluation(text, signal) {
    const generating = (async () => {
      const before = (await this.health()).tokensGenerated;
      fetch(`${this.url}/evaluate`, { method: "POST", headers: this.headers(), body: JSON.stringify({ text, context: [] }), signal })
        .then((r) => r.text())
        .catch(() => {});
      await untilOk(async () => (await this.health()).tokensGenerated > before, "evaluation generating", REQUEST_LIMIT_MS);
    })();
    return { generating };
  },
  async idle() {
    // /evaluate runs to its end even when its client has gone
    await untilOk(async () => (await this.health()).active === 0, "quelvio-service idle", 900_000);
  },
  stop() {
    return this.process?.stop();
  },
};

const reference = {
  name: "llama-server",
  async start() {
    const port = 20000 + Math.floor(Math.random() * 20000);
    this.process = startProcess(
      SERVER,
      ["--host", "127.0.0.1", "--port", String(port), "-m", MODEL, "-t", String(THREADS), "-tb", String(THREADS),
        "-c", String(CONTEXT * PARALLEL), "-np", String(PARALLEL), "--kv-unified", "--no-webui"],
      {},
      (log) => /listening on (http:\/\/\S+)/.exec(log)?.[1],
    );
    this.url = await this.process.url;
    await untilOk(async () => (await fetch(`${this.url}/health`)).ok, "llama-server ready");
  },
  body(messages, extra) {
    return JSON.stringify({ messages, stream: true, cache_prompt: false, ...extra });
  },
  async chat(turns, onPiece, signal) {
    const response = await fetch(`${this.url}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: this.body([{ role: "system", content: partnerPrompt }, ...turns], {
        max_tokens: CHAT_TOKENS, ignore_eos: true, temperature: 0.7, top_k: 40, top_p: 0.95, min_p: 0.05,
        timings_per_token: true,
      }),
      signal,
    });
    if (!response.ok) throw new Error(`chat ${response.status}`);
    await readEvents(response, (data) =>
      data === "[DONE]" ? false : data.choices?.[0]?.delta?.content ? onPiece(performance.now(), data.timings?.predicted_n) : true,
    );
  },
  async tokensPerSecond(turns) {
    let first;
    let last;
    let tokens;
    await this.chat(turns, (now, count) => {
      first ??= now;
      last = now;
      tokens = count;
      return true;
    });
    await this.idle();
    return (tokens - 1) / ((last - first) / 1000);
  },
  evaluation(text, signal) {
    let generating;
    const first = new Promise((resolve) => (generating = resolve));
    fetch(`${this.url}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: this.body(
        [{ role: "system", content: evaluatorPrompt }, { role: "user", content: `The learner's turn to check:\n${text}` }],
        { max_tokens: EVALUATION_TOKENS, grammar, temperature: 0.2, top_k: 40, top_p: 1, min_p: 0 },
      ),
      signal,
    })
      .then((response) => readEvents(response, (data) => (data !== "[DONE]" && data.choices?.[0]?.delta?.content ? generating() : true)))
      .catch(() => {});
    return { generating: first };
  },
  async idle() {
    await untilOk(async () => {
      const slots = await (await fetch(`${this.url}/slots`)).json();
      return slots.every((slot) => !slot.is_processing);
    }, "llama-server idle", 120_000);
  },
  stop() {
    return this.process?.stop();
  },
};

const servers = [quelvio, reference];
const figures = Object.fromEntries(servers.map((s) => [s.name, { tokensPerSecond: [], firstAlone: [], firstBeside: [] }]));

const turn = (round, what) => [
  { role: "user", content: `Hi! Round ${round}, ${what}: I want to tell you about my weekend trip to the mountains.` },
];

// Time to the first piece, then hang up: both servers end a generation whose client left.
async function firstPiece(server, turns, { settle = true } = {}) {
  const controller = new AbortController();
  const start = performance.now();
  let first;
  await server
    .chat(turns, (now) => {
      first = now;
      controller.abort();
      return false;
    }, controller.signal)
    .catch(() => {});
  if (settle) await server.idle();
  return first - start;
}

try {
  for (const server of servers) {
    await server.start();
    await firstPiece(server, turn(0, "warm-up")); // pages the weights in
    console.log(`${server.name} ready`);
  }
  for (let round = 1; round <= ROUNDS; ++round) {
    // Each goes first in turn: the machine's other load drifts over a run.
    for (const server of round % 2 ? servers : [...servers].reverse()) {
      const f = figures[server.name];
      f.firstAlone.push(await firstPiece(server, turn(round, "alone")));

      const controller = new AbortController();
      const evaluation = server.evaluation(`Yesterday I goed to the mountains with my friends, round ${round}.`, controller.signal);
      await evaluation.generating;
      f.firstBeside.push(await firstPiece(server, turn(round, "beside"), { settle: false }));
      controller.abort();
      await server.idle();

      f.tokensPerSecond.push(await server.tokensPerSecond(turn(round, "long")));
      console.log(`round ${round} ${server.name}: first piece alone ${f.firstAlone.at(-1).toFixed(0)} ms, ` +
        `beside an evaluation ${f.firstBeside.at(-1).toFixed(0)} ms, ${f.tokensPerSecond.at(-1).toFixed(2)} tokens/s`);
    }
  }
} finally {
  for (const server of servers) await server.stop();
}

const ours = figures[quelvio.name];
const theirs = figures[reference.name];
const rows = [
  ["chat reply, tokens/s (higher is better)", median(ours.tokensPerSecond), median(theirs.tokensPerSecond), 2],
  ["first piece, single request, ms", median(ours.firstAlone), median(theirs.firstAlone), 0],
  ["first piece beside an evaluation, ms", median(ours.firstBeside), median(theirs.firstBeside), 0],
];
console.log(`\nmodel ${path.basename(MODEL)}, ${THREADS} threads, context ${CONTEXT} x ${PARALLEL}, medians of ${ROUNDS} rounds`);
console.log("| figure | quelvio-service | llama-server | ratio |");
console.log("|---|---|---|---|");
for (const [name, a, b, digits] of rows) {
  console.log(`| ${name} | ${a.toFixed(digits)} | ${b.toFixed(digits)} | ${(a / b).toFixed(3)} |`);
}
