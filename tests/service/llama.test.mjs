// quelvio-service with `--backend llama` on the tiny random-weight model: what the
// application gets when the model runs inside the service. The model's replies run to
// max_tokens (it never favours an end-of-generation token), so a reply's length is known.
//
//   node --test tests/service/llama.test.mjs      (needs build/quelvio-service, python3 + numpy)

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startService, waitReady, readSse, TEST_TOKEN } from "./harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CHAT_MAX_TOKENS = 512; // the service's own limit for a reply

let dir;
let model;
let service;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), "quelvio-llama-"));
  model = path.join(dir, "tiny.gguf");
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
const post = (route, body, signal) => fetch(`${service.url}${route}`, { method: "POST", headers, body: JSON.stringify(body), signal });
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
  assert.deepEqual(
    events.filter((e) => e.event !== "message"),
    [],
  );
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
  assert.ok(later.tokensGenerated - before.tokensGenerated < CHAT_MAX_TOKENS, `${later.tokensGenerated - before.tokensGenerated} tokens generated`);
});

const readReply = async (response) => {
  assert.equal(response.status, 200);
  const { events, text } = await readSse(response);
  assert.deepEqual(events.at(-1), { event: "message", data: "[DONE]" });
  return text;
};

// What one request added to the counters of /health.
async function counted(url, route, body) {
  const before = await (await fetch(`${url}/health`)).json();
  const response = await fetch(`${url}${route}`, { method: "POST", headers, body: JSON.stringify(body) });
  const text = route === "/chat" ? await readReply(response) : await response.text();
  const after = await (await fetch(`${url}/health`)).json();
  return {
    text,
    prompt: after.promptTokens - before.promptTokens,
    reused: after.promptTokensReused - before.promptTokensReused,
  };
}

test("/health counts prompt tokens, and a second turn reads only what the first did not", async () => {
  const health0 = await health();
  assert.equal(typeof health0.promptTokens, "number");
  assert.equal(typeof health0.promptTokensReused, "number");
  // The standing partner prompt was read at load: warming it again reads nothing new.
  const standing = await post("/prepare", {});
  assert.equal(standing.status, 200);
  const warm = await standing.json();
  assert.ok(warm.promptTokens > 0);
  assert.equal(warm.promptTokensReused, warm.promptTokens);

  const first = [{ role: "user", content: "Hello! Shall we talk about music?" }];
  const one = await counted(service.url, "/chat", { messages: first });
  assert.equal(one.reused, warm.promptTokens, "a new conversation reuses exactly the partner's system part");
  const second = [...first, { role: "assistant", content: one.text }, { role: "user", content: "I like jazz." }];
  const two = await counted(service.url, "/chat", { messages: second });
  assert.ok(two.reused >= one.prompt, `${two.reused} of ${two.prompt} reused, first turn ${one.prompt}`);
  assert.ok(two.reused < two.prompt);
});

test("/prepare warms the page's own partner prompt for its first reply", async () => {
  const system = { role: "system", content: "Ann here, a barista in Leeds. Talk about coffee." };
  const first = await post("/prepare", { messages: [system] });
  assert.equal(first.status, 200, await first.clone().text());
  const read = await first.json();
  assert.deepEqual(Object.keys(read), ["promptTokens", "promptTokensReused"]);
  assert.ok(read.promptTokensReused < read.promptTokens);
  const again = await (await post("/prepare", { messages: [system] })).json();
  assert.equal(again.promptTokensReused, again.promptTokens);
  const chat = await counted(service.url, "/chat", { messages: [system, { role: "user", content: "A latte, please." }] });
  assert.equal(chat.reused, read.promptTokens);

  const refused = await post("/prepare", { messages: [{ role: "user", content: "hi" }] });
  assert.equal(refused.status, 400);
  const unsigned = await fetch(`${service.url}/prepare`, { method: "POST", body: "{}" });
  assert.equal(unsigned.status, 401);
});

test("a saved conversation is used after a restart; damaged states are deleted and never used", async () => {
  const stateDir = path.join(dir, "partner-state");
  const start = () =>
    startService({
      args: ["--backend", "llama", "--model", model, "--threads", "1", "--context", "4096", "--parallel", "2", "--state-dir", stateDir],
      env: { GGML_NO_BACKTRACE: "1" },
    });
  const first = [{ role: "user", content: "Hi! I want to talk about my weekend." }];
  let second;
  let firstPrompt;
  {
    const a = await start();
    try {
      await waitReady(a.url);
      const one = await counted(a.url, "/chat", { messages: first });
      firstPrompt = one.prompt;
      second = [...first, { role: "assistant", content: one.text }, { role: "user", content: "I goed to the park." }];
    } finally {
      assert.equal(await a.stop(), 0);
    }
  }
  assert.ok(readdirSync(stateDir).some((name) => name.endsWith(".state")));

  let partnerPart;
  {
    const b = await start();
    try {
      await waitReady(b.url);
      partnerPart = (await (await fetch(`${b.url}/prepare`, { method: "POST", headers, body: "{}" })).json()).promptTokens;
      const two = await counted(b.url, "/chat", { messages: second });
      assert.ok(two.reused >= firstPrompt, `${two.reused} reused after the restart, first turn ${firstPrompt}`);
    } finally {
      assert.equal(await b.stop(), 0);
    }
  }

  const damaged = new Map();
  for (const name of readdirSync(stateDir).filter((n) => n.endsWith(".state"))) {
    const file = path.join(stateDir, name);
    const bytes = readFileSync(file);
    const cut = bytes.subarray(0, Math.floor(bytes.length / 2));
    writeFileSync(file, cut);
    damaged.set(file, cut);
  }
  assert.ok(damaged.size > 0);
  const c = await start();
  try {
    await waitReady(c.url);
    await fetch(`${c.url}/prepare`, { method: "POST", headers, body: "{}" });
    const two = await counted(c.url, "/chat", { messages: second });
    assert.equal(two.reused, partnerPart, "only the partner prompt, read afresh, is reused");
    assert.ok(two.text.length > 0);
  } finally {
    assert.equal(await c.stop(), 0);
  }
  for (const [file, cut] of damaged) {
    if (existsSync(file)) assert.notDeepEqual(readFileSync(file), cut, file);
  }
});
