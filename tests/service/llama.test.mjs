// quelvio-service with `--backend llama` on the tiny random-weight model: what the
// application gets when the model runs inside the service. The model's replies run to
// max_tokens (it never favours an end-of-generation token), so a reply's length is known.
//
//   node --test tests/service/llama.test.mjs      (needs build/quelvio-service, python3 + numpy)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startService, waitReady, readSse, TEST_TOKEN } from "./harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CHAT_MAX_TOKENS = 512; // the service's own limit for a reply

let dir;
let service;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), "quelvio-llama-"));
  const model = path.join(dir, "tiny.gguf");
  execFileSync("/usr/bin/python3", [path.join(root, "tests/fixtures/make_tiny_gguf.py"), model], {
    env: { ...process.env, PYTHONPATH: path.join(root, "third_party/llama/src/gguf-py") },
  });
  service = await startService({
    args: ["--backend", "llama", "--model", model, "--threads", "1", "--context", "8192", "--parallel", "2"],
    env: { GGML_NO_BACKTRACE: "1" },
  });
  await waitReady(service.url);
});

after(async () => {
  await service?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const headers = { authorization: `Bearer ${TEST_TOKEN}`, "content-type": "application/json" };
const post = (route, body, signal) =>
  fetch(`${service.url}${route}`, { method: "POST", headers, body: JSON.stringify(body), signal });
const health = async () => (await fetch(`${service.url}/health`)).json();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const turns = [
  { role: "user", content: "Hi! I want to talk about my weekend." },
  { role: "assistant", content: "Great, what did you do?" },
  { role: "user", content: "I goed to the park with my friends." },
];

test("/chat streams its reply and ends with data: [DONE]", async () => {
  const before = await health();
  assert.equal(before.backend, "llama");
  assert.equal(before.model, "tiny.gguf");

  const response = await post("/chat", { messages: turns });
  assert.equal(response.status, 200);
  assert.match(response.headers.get("content-type"), /^text\/event-stream/);
  const { events, text } = await readSse(response);
  assert.deepEqual(events.at(-1), { event: "message", data: "[DONE]" });
  assert.deepEqual(events.filter((e) => e.event !== "message"), []);
  const deltas = events.slice(0, -1).map((e) => JSON.parse(e.data).delta);
  assert.ok(deltas.length > 1, "the reply came in pieces");
  assert.ok(deltas.every((d) => typeof d === "string" && d.length > 0));

  const after = await health();
  assert.equal(after.tokensGenerated - before.tokensGenerated, CHAT_MAX_TOKENS);
  assert.equal(after.active, 0);
});

test("/evaluate answers an Evaluation whose spans are pieces of the learner's text", async () => {
  const text = "Yesterday I goed to the park and buyed a ice cream.";
  const response = await post("/evaluate", { text, context: turns.slice(0, 2) });
  assert.equal(response.status, 200, await response.clone().text());
  const evaluation = await response.json();
  assert.deepEqual(Object.keys(evaluation), ["original", "english", "native_alternative", "corrected", "issues"]);
  assert.equal(evaluation.original, text);
  assert.equal(typeof evaluation.english, "boolean");
  assert.equal(typeof evaluation.native_alternative, "string");
  assert.equal(typeof evaluation.corrected, "string");
  assert.ok(Array.isArray(evaluation.issues));
  for (const issue of evaluation.issues) {
    assert.ok(["grammar", "vocabulary", "naturalness", "pronunciation"].includes(issue.type), issue.type);
    assert.ok(["high", "medium", "low"].includes(issue.severity), issue.severity);
    assert.ok(issue.span.length > 0 && text.includes(issue.span), `span ${JSON.stringify(issue.span)}`);
  }
  assert.equal((await health()).active, 0);
});

test("a client that hangs up mid-stream stops the generation", async () => {
  const before = await health();
  const controller = new AbortController();
  const response = await post("/chat", { messages: turns }, controller.signal);
  assert.equal(response.status, 200);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let seen = "";
  while (!/^data: \{/m.test(seen)) {
    const { value, done } = await reader.read();
    assert.ok(!done, "the stream ended before its first piece");
    seen += decoder.decode(value, { stream: true });
  }
  controller.abort();

  // The reply would run to max_tokens; hung up after its first piece, it must end well
  // before, and nothing more is generated afterwards.
  const end = Date.now() + 10_000;
  let now = await health();
  while (now.active !== 0 && Date.now() < end) {
    await sleep(20);
    now = await health();
  }
  assert.equal(now.active, 0);
  await sleep(300);
  const later = await health();
  assert.equal(later.tokensGenerated, now.tokensGenerated);
  assert.ok(
    later.tokensGenerated - before.tokensGenerated < CHAT_MAX_TOKENS,
    `${later.tokensGenerated - before.tokensGenerated} tokens generated`,
  );
});
