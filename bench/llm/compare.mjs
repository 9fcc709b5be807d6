// quelvio-service (llama backend) against llama.cpp's own server with its prompt cache on:
// the same model file, threads, context layout, prompts and sampling; one server at a time.
//
//   node bench/llm/compare.mjs --model M.gguf --threads N --service BIN --server BIN
//                              [--rounds 4] [--turns 8]
//
// Each round, each server in turn (the two take turns going first), every request sent
// once the server is quiet (see Server.settle):
//  - a conversation of `--turns` turns through the chat endpoint, each turn's first piece
//    timed by the client from sending; the reply is hung up on after REPLY_PIECES pieces
//    and handed on (cut to APPENDED_REPLY_CHARS) as the partner's turn of the next request;
//  - a restart: the server is stopped (SIGTERM) and started again, then the conversation's
//    next turn (quelvio-service with --state-dir, then without; llama-server keeps nothing);
//  - the turn as the application sends it: the chat, and the evaluation of the learner's
//    text sent once the reply's first piece is in; the reply's APPLICATION_PIECES-th piece
//    with the evaluation beside it against a turn without it (quelvio-service with
//    --reply-first at its default, auto, and off);
//  - tokens/s of a whole reply (512 tokens, the service's limit).
// Prints every round, then medians and ratios (quelvio / llama-server). Figures only.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { argument } from "../common/process.mjs";
import { CHAT_TOKENS, LlamaServer, Quelvio, reply } from "./servers.mjs";
import { APPLICATION_TURNS, CONVERSATION_TURNS, RESTART_TURN, learnerTurns, partnerPrompt } from "./texts.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const MODEL = argument("--model");
const THREADS = Number(argument("--threads", "2"));
// An even number: each server goes first in as many rounds as the other (the one that goes
// first in a round was the slower one in most rounds here, whichever it was).
const ROUNDS = Number(argument("--rounds", "4"));
const TURNS = Number(argument("--turns", String(CONVERSATION_TURNS)));
const SERVICE = argument("--service", path.join(root, "build/quelvio-service"));
const SERVER = argument("--server", path.join(root, "build/llama-tools/bin/llama-server"));
if (!MODEL) throw new Error("--model is required");
if (TURNS < 1 || TURNS > CONVERSATION_TURNS) throw new Error(`--turns is 1 to ${CONVERSATION_TURNS}`);

// A partner's reply is 2-3 sentences: about 60 tokens of a real model. The random model's
// text never ends and is made of vocabulary entries that the tokenizer reads back as about
// one token per character, so a reply hung up on is handed on as the next request's partner
// turn cut to 60 characters, to be read as about 60 tokens, as a real reply would be. A
// reply that ended by itself (a model that writes sentences) is handed on whole, as the
// application does.
const REPLY_PIECES = 60;
const APPENDED_REPLY_CHARS = 60;
const handedOn = (result, limit = CHAT_TOKENS) => ({
  role: "assistant",
  content: result.pieces < limit ? result.text : result.text.slice(0, APPENDED_REPLY_CHARS),
});
const APPLICATION_PIECES = 40;

const layout = { model: MODEL, threads: THREADS, context: 4096, parallel: 4 };
const quelvio = new Quelvio({ ...layout, binary: SERVICE });
const reference = new LlamaServer({ ...layout, binary: SERVER });
const help = execFileSync(SERVICE, ["--help"], { encoding: "utf8" });
const hasOption = (name) => help.includes(`--${name}`);
const missing = ["state-dir", "reply-first", "prompt-cache"].filter((name) => !hasOption(name));
if (missing.length) console.log(`note: ${SERVICE} has no ${missing.map((m) => `--${m}`).join(", ")}: those figures are left out`);

const median = (values) => {
  const sorted = values.filter((v) => v !== undefined && !Number.isNaN(v)).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor((sorted.length - 1) / 2)] : undefined;
};
const ms = (v) => (v === undefined ? "-" : v.toFixed(0));
const ratio = (a, b) => (a === undefined || b === undefined ? "-" : (a / b).toFixed(2));
const load = () =>
  loadavg()
    .map((v) => v.toFixed(2))
    .join(" ");
const system = { role: "system", content: partnerPrompt };
const user = (content) => ({ role: "user", content });

/** Pages the weights in and runs the first decode once: not measured. */
async function warmUp(server) {
  await server.settle();
  await reply(server, [system, user("Hello there.")], { pieces: 1 });
  await server.idle();
}

/**
 * One turn: time to the first piece, the prompt tokens read and reused; the reply as the
 * next turn sees it. `whole`: the reply runs to its end (the service's limit) instead of
 * being hung up on.
 */
async function turn(server, messages, { whole = false } = {}) {
  const quiet = await server.settle();
  const mark = await server.mark();
  const result = await reply(server, messages, { pieces: whole ? undefined : REPLY_PIECES });
  const tokens = await server.readSince(mark, result);
  return { first: result.first, quiet, ...tokens, assistant: handedOn(result, whole ? CHAT_TOKENS : REPLY_PIECES) };
}

// `lastWhole`: the last reply runs to its end. The service saves a conversation to its state
// folder only when a reply ends by itself, never one whose client hung up; the random
// model's replies never end by themselves before the service's limit.
async function conversation(server, figures, { lastWhole = false } = {}) {
  const messages = [system];
  const turns = [];
  for (let i = 0; i < TURNS; ++i) {
    messages.push(user(learnerTurns[i]));
    const t = await turn(server, messages, { whole: lastWhole && i === TURNS - 1 });
    messages.push(t.assistant);
    turns.push(t);
  }
  figures.turns.push(turns);
  return messages;
}

/**
 * The turn as the application sends it: the chat, and (beside) the evaluation of the
 * learner's text with the conversation before it, sent once the reply's first piece is
 * in. Returns the time to the reply's APPLICATION_PIECES-th piece and the reply as the
 * next turn sees it.
 */
async function applicationTurn(server, messages, text, beside) {
  await server.settle();
  const evaluation = new AbortController();
  const context = messages.filter((m) => m.role !== "system");
  const result = await reply(server, [...messages, user(text)], {
    pieces: APPLICATION_PIECES,
    onFirst: beside ? () => server.evaluate(text, context, evaluation.signal) : undefined,
  });
  evaluation.abort();
  await server.idle();
  if (result.pieces < APPLICATION_PIECES) console.log(`  (${server.name}: the reply ended after ${result.pieces} pieces)`);
  return { last: result.last, assistant: handedOn(result, APPLICATION_PIECES) };
}

// Two more turns of the conversation, one with the evaluation beside and one without, so
// that each reads the same: the last reply and its own words. Which comes first changes
// with the round.
async function applicationTurns(server, messages, round, into) {
  const order = round % 2 ? [false, true] : [true, false];
  let history = messages;
  for (const [i, beside] of order.entries()) {
    const text = APPLICATION_TURNS[i];
    const { last, assistant } = await applicationTurn(server, history, text, beside);
    (beside ? into.beside : into.alone).push(last);
    history = [...history, user(text), assistant];
  }
}

function describeFolder(folder) {
  const files = readdirSync(folder).filter((name) => name.endsWith(".state"));
  const bytes = files.reduce((sum, name) => sum + statSync(path.join(folder, name)).size, 0);
  return `${files.length} states saved (${(bytes / 2 ** 20).toFixed(1)} MiB)`;
}

const busy = (t) => (t.quiet > 300 ? `, busy ${ms(t.quiet)} ms before` : "");
const describeTurn = (t) => `${ms(t.first)} ms (${t.read ?? "?"} read, ${t.reused ?? "?"} reused${busy(t)})`;
const describeTurns = (turns) => turns.map((t, i) => `${i + 1}: ${describeTurn(t)}`).join(", ");

async function quelvioRound(round, f) {
  const stateDir = mkdtempSync(path.join(tmpdir(), "quelvio-bench-state-"));
  try {
    const withState = hasOption("state-dir") ? ["--state-dir", stateDir] : [];
    await quelvio.start(withState);
    await warmUp(quelvio);
    const messages = await conversation(quelvio, f, { lastWhole: withState.length > 0 });
    const next = [...messages, user(RESTART_TURN)];
    console.log(`round ${round} ${quelvio.name} conversation: ${describeTurns(f.turns.at(-1))}`);

    // Stopped and started again with its state folder: the 9th turn extends the same conversation.
    let line = `round ${round} ${quelvio.name} restart:`;
    let afterRestart = next;
    if (withState.length) {
      await quelvio.stop();
      line += ` ${describeFolder(stateDir)};`;
      const ready = await quelvio.start(withState);
      const t = await turn(quelvio, next);
      f.restartState.push(t.first);
      line += ` with its state ${describeTurn(t)}, start to ready ${ms(ready)} ms;`;
      afterRestart = [...next, t.assistant];
      if (hasOption("reply-first")) await applicationTurns(quelvio, afterRestart, round, f.application.auto);
    }
    // Without it: what a restart costs when nothing was kept.
    await quelvio.stop();
    const offArgs = hasOption("reply-first") ? ["--reply-first", "off"] : [];
    const ready = await quelvio.start(offArgs);
    const t = await turn(quelvio, next);
    f.restartNone.push(t.first);
    line += ` without ${describeTurn(t)}, start to ready ${ms(ready)} ms`;
    console.log(line);
    await applicationTurns(quelvio, [...next, t.assistant], round, offArgs.length ? f.application.off : f.application.auto);
    f.tokensPerSecond.push(await quelvio.tokensPerSecond([system, user(`Round ${round}: tell me a long story about your town.`)]));
    const app = (x) => (x.alone.length ? `alone ${ms(x.alone.at(-1))} ms, beside an evaluation ${ms(x.beside.at(-1))} ms` : "-");
    console.log(
      `round ${round} ${quelvio.name} application turn (to piece ${APPLICATION_PIECES}): reply-first auto ${app(f.application.auto)}; ` +
        `off ${app(f.application.off)}; ${f.tokensPerSecond.at(-1).toFixed(2)} tokens/s; load ${load()}`,
    );
  } finally {
    await quelvio.stop();
    rmSync(stateDir, { recursive: true, force: true });
  }
}

async function referenceRound(round, f) {
  try {
    await reference.start();
    await warmUp(reference);
    const messages = await conversation(reference, f);
    console.log(`round ${round} ${reference.name} conversation: ${describeTurns(f.turns.at(-1))}`);
    await reference.stop();
    const ready = await reference.start();
    const next = [...messages, user(RESTART_TURN)];
    const t = await turn(reference, next);
    f.restartNone.push(t.first);
    console.log(`round ${round} ${reference.name} restart: ${describeTurn(t)}, start to ready ${ms(ready)} ms`);
    await applicationTurns(reference, [...next, t.assistant], round, f.application.auto);
    f.tokensPerSecond.push(await reference.tokensPerSecond([system, user(`Round ${round}: tell me a long story about your town.`)]));
    const a = f.application.auto;
    console.log(
      `round ${round} ${reference.name} application turn (to piece ${APPLICATION_PIECES}): alone ${ms(a.alone.at(-1))} ms, ` +
        `beside an evaluation ${ms(a.beside.at(-1))} ms; ${f.tokensPerSecond.at(-1).toFixed(2)} tokens/s; load ${load()}`,
    );
  } finally {
    await reference.stop();
  }
}

const blank = () => ({
  turns: [],
  restartState: [],
  restartNone: [],
  application: { auto: { alone: [], beside: [] }, off: { alone: [], beside: [] } },
  tokensPerSecond: [],
});
const ours = blank();
const theirs = blank();

console.log(
  `model ${path.basename(MODEL)}, ${THREADS} threads, context ${layout.context} x ${layout.parallel}, ` +
    `${TURNS} turns, ${ROUNDS} rounds; load ${load()}`,
);
for (let round = 1; round <= ROUNDS; ++round) {
  if (round % 2) {
    await quelvioRound(round, ours);
    await referenceRound(round, theirs);
  } else {
    await referenceRound(round, theirs);
    await quelvioRound(round, ours);
  }
}

// Medians over the rounds.
const turnMedian = (f, i, key) => median(f.turns.map((turns) => turns[i][key]));
console.log(`\nmedians of ${ROUNDS} rounds; first piece in ms, client-timed from sending; tokens: read anew + reused from the cache`);
console.log("| turn | quelvio-service | llama-server | ratio | quelvio tokens | llama-server tokens |");
console.log("|---|---|---|---|---|---|");
const ratios = [];
for (let i = 0; i < TURNS; ++i) {
  const a = turnMedian(ours, i, "first");
  const b = turnMedian(theirs, i, "first");
  ratios.push(a / b);
  const tokens = (f) => `${turnMedian(f, i, "read") ?? "?"} + ${turnMedian(f, i, "reused") ?? "?"}`;
  console.log(`| ${i + 1} | ${ms(a)} | ${ms(b)} | ${ratio(a, b)} | ${tokens(ours)} | ${tokens(theirs)} |`);
}
const firstTurn = turnMedian(ours, 0, "first");
const lastTurn = turnMedian(ours, TURNS - 1, "first");
const lastTheirs = turnMedian(theirs, TURNS - 1, "first");
const goal = (met) => (met ? "met" : "NOT met");

console.log("\n| figure | quelvio-service | llama-server | ratio |");
console.log("|---|---|---|---|");
const row = (name, a, b, digits = 0) =>
  console.log(`| ${name} | ${a === undefined ? "-" : a.toFixed(digits)} | ${b === undefined ? "-" : b.toFixed(digits)} | ${ratio(a, b)} |`);
row(`turn ${TURNS} first piece (warm), ms`, lastTurn, lastTheirs);
row(`restart, then turn ${TURNS + 1}: with --state-dir, ms`, median(ours.restartState), median(theirs.restartNone));
row(`restart, then turn ${TURNS + 1}: nothing kept, ms`, median(ours.restartNone), median(theirs.restartNone));
for (const [mode, label] of [
  ["auto", "reply-first auto"],
  ["off", "reply-first off"],
]) {
  const a = ours.application[mode];
  if (!a.alone.length) continue;
  const b = mode === "auto" ? theirs.application.auto : { alone: [], beside: [] };
  row(`application turn, piece ${APPLICATION_PIECES}, reply alone (${label}), ms`, median(a.alone), median(b.alone));
  row(`application turn, piece ${APPLICATION_PIECES}, evaluation beside (${label}), ms`, median(a.beside), median(b.beside));
}
row("chat reply, tokens/s (higher is better)", median(ours.tokensPerSecond), median(theirs.tokensPerSecond), 2);

console.log("\ngoals:");
console.log(
  `- quelvio / llama-server first piece at every turn <= 1.00: ${ratios.map((r) => r.toFixed(2)).join(", ")} -> ${goal(ratios.every((r) => r <= 1.0))}`,
);
console.log(
  `- quelvio turn ${TURNS} / turn 1 <= 1.30: ${ratio(lastTurn, firstTurn)} -> ${goal(lastTurn / firstTurn <= 1.3)}` +
    ` (llama-server: ${ratio(lastTheirs, turnMedian(theirs, 0, "first"))})`,
);
if (TURNS > 2) {
  // Turn 1 reads only the learner's words; every later turn also reads the reply before it.
  console.log(
    `  turn ${TURNS} / turn 2, the first turn that reads a reply: quelvio ${ratio(lastTurn, turnMedian(ours, 1, "first"))}, ` +
      `llama-server ${ratio(lastTheirs, turnMedian(theirs, 1, "first"))}`,
  );
}
if (ours.restartState.length) {
  const r = median(ours.restartState) / lastTurn;
  console.log(
    `- quelvio restart with --state-dir / warm turn ${TURNS} <= 1.50: ${r.toFixed(2)} -> ${goal(r <= 1.5)}` +
      ` (nothing kept: ${ratio(median(ours.restartNone), lastTurn)}; llama-server: ${ratio(median(theirs.restartNone), lastTheirs)})`,
  );
}
for (const [mode, f] of [
  ["auto", ours.application.auto],
  ["off", ours.application.off],
]) {
  if (!f.alone.length) continue;
  const r = median(f.beside) / median(f.alone);
  console.log(`- application turn, reply with the evaluation / alone <= 1.15, reply-first ${mode}: ${r.toFixed(2)} -> ${goal(r <= 1.15)}`);
}
console.log(`  (llama-server: ${ratio(median(theirs.application.auto.beside), median(theirs.application.auto.alone))})`);
console.log(`load at the end: ${load()}`);
