// Starts build/quelvio-service for a test and stops it afterwards.
//
//   const service = await startService({ args: ["--backend", "openai", ...], env: {...} });
//   await fetch(`${service.url}/health`);
//   service.stderr()        → what the service logged so far
//   await service.stop();   → SIGTERM, then SIGKILL after 5 s; resolves with the exit code
//
// The service listens on 127.0.0.1 with --port 0 and announces its address on stdout.

import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const SERVICE_BINARY = process.env.QUELVIO_SERVICE_BINARY ?? path.join(root, "build/quelvio-service");
export const TEST_TOKEN = "test-token-0123456789abcdef";

export async function startService({ args = [], env = {}, timeoutMs = 30000 } = {}) {
  const child = spawn(SERVICE_BINARY, ["--host", "127.0.0.1", "--port", "0", ...args], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, QUELVIO_SERVICE_TOKEN: TEST_TOKEN, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => (stderr += text));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));

  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`service did not announce its address:\n${stderr}`)), timeoutMs);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => {
      out += text;
      const match = /^listening (http:\/\/\S+)$/m.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`service ended (${code}) before listening:\n${stderr}`));
    });
  });

  return {
    url,
    process: child,
    exited,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        const code = await exited;
        clearTimeout(timer);
        return code;
      }
      return exited;
    },
  };
}

/** Waits until /health says the model is ready (the llama backend loads in the background). */
export async function waitReady(url, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await (await fetch(`${url}/health`)).json();
      if (last.state === "ready") return last;
      if (last.state === "error") throw new Error(`model failed to load: ${last.error}`);
    } catch (error) {
      if (String(error.message).startsWith("model failed")) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`service not ready in time: ${JSON.stringify(last)}`);
}

/** Reads a /chat answer as server-sent events: { raw, events: [{event, data}], text }. */
export async function readSse(response) {
  return parseSse(await response.text());
}

/** The events and the text of a /chat answer's raw event stream. */
export function parseSse(raw) {
  const events = [];
  let event = "message";
  for (const line of raw.split("\n")) {
    if (line === "") event = "message";
    else if (line.startsWith("event:")) event = line.slice(6).trim();
    else if (line.startsWith("data:")) events.push({ event, data: line.slice(5).trim() });
  }
  const text = events
    .filter((e) => e.event === "message" && e.data !== "[DONE]")
    .map((e) => JSON.parse(e.data).delta ?? "")
    .join("");
  return { raw, events, text };
}
