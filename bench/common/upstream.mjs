// The fake model server (tests/fixtures/fake-openai.mjs) in a process of its own, so that
// its work does not share the benchmark's event loop: every stream gets replyFor(its text).

import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

/** Starts it with `pauseMs` between writes: { url, stop() }. */
export async function startUpstream(pauseMs) {
  const child = spawn(process.execPath, [path.join(root, "tests/fixtures/fake-openai.mjs"), "--port", "0", "--pause-ms", String(pauseMs)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("the fake upstream did not start")), 10_000);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => {
      out += text;
      const match = /^listening (\S+)$/m.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`the fake upstream ended (${code})`)));
  });
  return { url, stop: () => child.kill("SIGTERM") };
}

/** The service's options that make it speak to the fake model server at `url`. */
export const upstreamArgs = (url) => [
  "--backend",
  "openai",
  "--openai-url",
  url,
  "--openai-model",
  "fake-model",
  "--upstream-timeout",
  "30",
];
