// The first turn of a conversation, many times: quelvio-service against llama-server with
// its prompt cache on, both started and warmed once, their turns interleaved (each server
// first in every other pair). The first turn is short (the learner's words under a prompt
// both already hold), so one conversation's single first turn says little against the
// machine's noise; pairs taken a second apart do.
//
//   node bench/llm/first-turn.mjs --model M.gguf [--threads 2] [--pairs 60]
//                                 [--service BIN] [--server BIN]
//
// Prints each pair, then the medians, the ratio of the medians and the median of the
// pairs' ratios. Figures only.

import path from "node:path";
import { loadavg } from "node:os";
import { fileURLToPath } from "node:url";
import { argument } from "../common/process.mjs";
import { LlamaServer, Quelvio, reply } from "./servers.mjs";
import { learnerTurns, partnerPrompt } from "./texts.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const MODEL = argument("--model");
if (!MODEL) throw new Error("--model is required");
const PAIRS = Number(argument("--pairs", "60"));
const layout = { model: MODEL, threads: Number(argument("--threads", "2")), context: 4096, parallel: 4 };
const quelvio = new Quelvio({ ...layout, binary: argument("--service", path.join(root, "build/quelvio-service")) });
const reference = new LlamaServer({ ...layout, binary: argument("--server", path.join(root, "build/llama-tools/bin/llama-server")) });
const system = { role: "system", content: partnerPrompt };
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
const load = () =>
  loadavg()
    .map((v) => v.toFixed(2))
    .join(" ");

console.log(`start: load ${load()}`);
for (const server of [quelvio, reference]) {
  await server.start();
  await server.settle();
  await reply(server, [system, { role: "user", content: "Hello there." }], { pieces: 1 });
  await server.idle();
}
const times = { [quelvio.name]: [], [reference.name]: [] };
try {
  for (let pair = 0; pair < PAIRS; ++pair) {
    // The learner's words change with the pair; both servers get the same ones.
    const messages = [system, { role: "user", content: learnerTurns[pair % learnerTurns.length] }];
    const order = pair % 2 === 0 ? [quelvio, reference] : [reference, quelvio];
    for (const server of order) {
      await server.settle();
      const result = await reply(server, messages, { pieces: 3 });
      times[server.name].push(result.first);
    }
    console.log(
      `pair ${pair + 1}: quelvio ${times[quelvio.name].at(-1).toFixed(0)} ms, llama-server ${times[reference.name].at(-1).toFixed(0)} ms`,
    );
  }
} finally {
  await quelvio.stop();
  await reference.stop();
}
const ours = times[quelvio.name];
const theirs = times[reference.name];
console.log(`end: load ${load()}`);
console.log(
  `first piece of a first turn, ${PAIRS} pairs: quelvio-service median ${median(ours).toFixed(0)} ms, llama-server ${median(theirs).toFixed(0)} ms`,
);
console.log(
  `ratio of the medians ${(median(ours) / median(theirs)).toFixed(3)}; median of the pairs' ratios ${median(ours.map((v, i) => v / theirs[i])).toFixed(3)}; quelvio faster in ${ours.filter((v, i) => v < theirs[i]).length} of ${PAIRS} pairs`,
);
