// quelvio-service and llama.cpp's own server behind the same few operations, for the
// benchmark in compare.mjs: start and stop, a streamed chat reply read piece by piece,
// an evaluation sent beside it, the prompt tokens each request read and reused, idle.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { evaluationGrammar, evaluationRequest, partnerPrompt } from "./texts.mjs";

const TOKEN = "bench-token-5d1e0c3a9b7f2468";
export const CHAT_TOKENS = 512; // the service's reply limit; llama-server is asked for the same
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function startProcess(binary, args, env, announce) {
  const child = spawn(binary, args, { env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${binary} did not start:\n${log.slice(-2000)}`)), 300_000);
    const watch = (text) => {
      log = (log + text).slice(-20_000);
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
  url.catch(() => {}); // a process stopped on purpose ends after its address was read
  return {
    url,
    pid: child.pid,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 30_000);
      const code = await exited;
      clearTimeout(timer);
      return code;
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
    await sleep(100);
  }
  throw new Error(`timed out: ${what}`);
}

// Reads a server-sent event stream, calling onData(json or "[DONE]") for each data line
// until it answers false.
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

/**
 * A chat reply, timed by the client from sending to each content piece; the client hangs
 * up after `pieces` pieces (both servers then end the generation). Returns the first and
 * last piece's times (ms), the text, and the server's own timings when it sends them.
 */
export async function reply(server, messages, { pieces, onFirst, extra } = {}) {
  const controller = new AbortController();
  const start = performance.now();
  const result = { first: undefined, last: undefined, text: "", pieces: 0, timings: undefined };
  try {
    const response = await server.chatRequest(messages, controller.signal, extra);
    if (!response.ok) throw new Error(`${server.name} chat ${response.status}: ${await response.text()}`);
    await readEvents(response, (data) => {
      if (data === "[DONE]") return false;
      if (data.error) throw new Error(`${server.name} chat failed: ${JSON.stringify(data)}`);
      if (data.timings) result.timings = data.timings;
      const piece = server.pieceOf(data);
      if (!piece) return true;
      const now = performance.now() - start;
      result.text += piece;
      result.pieces += 1;
      if (result.first === undefined) {
        result.first = now;
        onFirst?.();
      }
      result.last = now;
      return pieces === undefined || result.pieces < pieces;
    });
  } finally {
    controller.abort();
  }
  return result;
}

class Server {
  constructor({ model, threads, context, parallel }) {
    Object.assign(this, { model, threads, context, parallel });
  }

  /** Starts the server; resolves once it answers requests. Returns ms from spawn to ready. */
  async start(extra = []) {
    const started = performance.now();
    this.process = this.spawn(extra);
    this.url = await this.process.url;
    await untilOk(() => this.ready(), `${this.name} ready`);
    return performance.now() - started;
  }

  async stop() {
    const process = this.process;
    this.process = undefined;
    return process?.stop();
  }

  /**
   * Waits until the server's process has used under 5 % of a core for half a second: work
   * it does by itself after a request or at start (reading standing prompts, saving states)
   * is over, as it would be by the time a learner has spoken the next turn. Returns how
   * long that took (ms).
   */
  async settle(limitMs = 120_000) {
    const started = performance.now();
    const cpu = () => {
      const stat = readFileSync(`/proc/${this.process.pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return Number(fields[11]) + Number(fields[12]); // utime + stime, in 10 ms ticks
    };
    let before = cpu();
    while (performance.now() - started < limitMs) {
      await sleep(500);
      const now = cpu();
      if (now - before <= 2) return performance.now() - started - 500;
      before = now;
    }
    return performance.now() - started;
  }

  /** What the next request is measured against: see readSince. */
  async mark() {
    return undefined;
  }
}

export class Quelvio extends Server {
  name = "quelvio-service";

  constructor(options) {
    super(options);
    this.binary = options.binary;
  }

  spawn(extra) {
    return startProcess(
      this.binary,
      [
        "--host",
        "127.0.0.1",
        "--port",
        "0",
        "--backend",
        "llama",
        "--model",
        this.model,
        "--threads",
        String(this.threads),
        "--context",
        String(this.context),
        "--parallel",
        String(this.parallel),
        ...extra,
      ],
      { QUELVIO_SERVICE_TOKEN: TOKEN, GGML_NO_BACKTRACE: "1" },
      (log) => /^listening (http:\/\/\S+)$/m.exec(log)?.[1],
    );
  }

  async ready() {
    return (await this.health()).state === "ready";
  }

  async health() {
    return (await fetch(`${this.url}/health`)).json();
  }

  headers() {
    return { authorization: `Bearer ${TOKEN}`, "content-type": "application/json" };
  }

  chatRequest(messages, signal) {
    return fetch(`${this.url}/chat`, { method: "POST", headers: this.headers(), body: JSON.stringify({ messages }), signal });
  }

  pieceOf(data) {
    return data.delta ?? "";
  }

  async mark() {
    return this.health();
  }

  /** Prompt tokens of the requests since `mark` (once idle): read anew and reused from the cache. */
  async readSince(mark) {
    await this.idle();
    const now = await this.health();
    if (now.promptTokens === undefined) return { read: undefined, reused: undefined };
    const total = now.promptTokens - mark.promptTokens;
    const reused = now.promptTokensReused - mark.promptTokensReused;
    return { read: total - reused, reused };
  }

  /** Sends an evaluation as the page does; it runs until the signal aborts it or it ends. */
  evaluate(text, context, signal) {
    fetch(`${this.url}/evaluate`, { method: "POST", headers: this.headers(), body: JSON.stringify({ text, context }), signal })
      .then((r) => r.text())
      .catch(() => {});
  }

  async tokensPerSecond(messages) {
    const before = (await this.health()).tokensGenerated;
    const { first, last } = await reply(this, messages);
    await this.idle();
    return ((await this.health()).tokensGenerated - before - 1) / ((last - first) / 1000);
  }

  async idle() {
    await untilOk(async () => (await this.health()).active === 0, "quelvio-service idle", 900_000);
  }
}

export class LlamaServer extends Server {
  name = "llama-server";

  constructor(options) {
    super(options);
    this.binary = options.binary;
  }

  spawn(extra) {
    const port = 20000 + Math.floor(Math.random() * 20000);
    return startProcess(
      this.binary,
      [
        "--host",
        "127.0.0.1",
        "--port",
        String(port),
        "-m",
        this.model,
        "-t",
        String(this.threads),
        "-tb",
        String(this.threads),
        "-c",
        String(this.context * this.parallel),
        "-np",
        String(this.parallel),
        "--kv-unified",
        "--no-webui",
        ...extra,
      ],
      {},
      (log) => /listening on (http:\/\/\S+)/.exec(log)?.[1],
    );
  }

  async ready() {
    return (await fetch(`${this.url}/health`)).ok;
  }

  completion(messages, extra, signal) {
    return fetch(`${this.url}/v1/chat/completions`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ messages, ...extra }),
      signal,
    });
  }

  // The prompt cache is llama-server's default (cache_prompt true, slots kept).
  chatRequest(messages, signal, extra = {}) {
    const turns = messages[0]?.role === "system" ? messages : [{ role: "system", content: partnerPrompt }, ...messages];
    return this.completion(
      turns,
      { stream: true, max_tokens: CHAT_TOKENS, temperature: 0.7, top_k: 40, top_p: 0.95, min_p: 0.05, timings_per_token: true, ...extra },
      signal,
    );
  }

  pieceOf(data) {
    return data.choices?.[0]?.delta?.content ?? "";
  }

  // llama-server tells each request's figures itself, in its timings.
  async readSince(_mark, result) {
    await this.idle();
    return { read: result?.timings?.prompt_n, reused: result?.timings?.cache_n };
  }

  evaluate(text, context, signal) {
    const { messages, maxTokens } = evaluationRequest(text, context);
    this.completion(
      messages,
      { max_tokens: maxTokens, grammar: evaluationGrammar, temperature: 0.2, top_k: 40, top_p: 1, min_p: 0 },
      signal,
    )
      .then((r) => r.text())
      .catch(() => {});
  }

  async tokensPerSecond(messages) {
    // As long as the service's reply: its limit, whatever the random weights sample.
    const result = await reply(this, messages, { extra: { ignore_eos: true } });
    await this.idle();
    return (result.timings.predicted_n - 1) / ((result.last - result.first) / 1000);
  }

  async idle() {
    await untilOk(
      async () => {
        const slots = await (await fetch(`${this.url}/slots`)).json();
        return slots.every((slot) => !slot.is_processing);
      },
      "llama-server idle",
      900_000,
    );
  }
}
