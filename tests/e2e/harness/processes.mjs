// Child processes of the end-to-end tests: each runs in its own process group, so that
// ending it also ends whatever it started; every one still alive when the test process
// exits is killed, so a failed or interrupted test leaves nothing behind.
import { spawn, execFile } from "node:child_process";
import net from "node:net";
import { readFileSync } from "node:fs";

const live = new Set();

function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    try {
      child.kill(signal);
    } catch {
      // already gone
    }
  }
}

process.on("exit", () => {
  for (const child of live) killGroup(child, "SIGKILL");
});
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    for (const child of live) killGroup(child, "SIGKILL");
    process.exit(130);
  });
}

/** Starts a long-lived helper process in a process group of its own. */
export function spawnTracked(file, args, options = {}) {
  const child = spawn(file, args, { stdio: ["ignore", "pipe", "pipe"], ...options, detached: true });
  live.add(child);
  child.exitPromise = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      live.delete(child);
      resolve({ code, signal });
    });
    child.once("error", (error) => {
      live.delete(child);
      resolve({ code: null, signal: null, error });
    });
  });
  return child;
}

export function isRunning(child) {
  return child.exitCode === null && child.signalCode === null && live.has(child);
}

/** Ends a tracked process and its group: TERM, then KILL after `graceMs`. */
export async function stopTracked(child, graceMs = 3000) {
  if (!child || !isRunning(child)) {
    if (child) killGroup(child, "SIGKILL"); // its group may outlive it
    return;
  }
  killGroup(child, "SIGTERM");
  const ended = await Promise.race([child.exitPromise.then(() => true), sleep(graceMs).then(() => false)]);
  killGroup(child, "SIGKILL");
  if (!ended) await Promise.race([child.exitPromise, sleep(graceMs)]);
}

/** Runs a command to its end (or its time limit) and returns its status and output. */
export function run(file, args, { env, cwd, input, timeoutMs = 15_000 } = {}) {
  return new Promise((resolve) => {
    const child = execFile(file, args, { env, cwd, timeout: timeoutMs, killSignal: "SIGKILL", maxBuffer: 16 * 1024 * 1024 }, (error, stdout, stderr) => {
      resolve({
        code: error ? (typeof error.code === "number" ? error.code : null) : 0,
        timedOut: Boolean(error?.killed),
        stdout: String(stdout),
        stderr: String(stderr),
        error: error && typeof error.code !== "number" && !error.killed ? error : undefined,
      });
    });
    if (input !== undefined) child.stdin.end(input);
    else child.stdin?.end();
  });
}

/** Like run, but a non-zero status or a time-out is an error. */
export async function runOk(file, args, options) {
  const result = await run(file, args, options);
  if (result.code !== 0) {
    const why = result.timedOut ? "timed out" : `exited with ${result.code}`;
    throw new Error(`${file} ${args.join(" ")} ${why}: ${result.stderr.trim() || result.error?.message || ""}`);
  }
  return result.stdout;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls `check` until it returns a truthy value and returns that value; fails with `what`
 * after `timeoutMs`. The second argument may be just the time limit in milliseconds. An
 * error marked `fatal` (the application has ended) ends the wait at once.
 */
export async function waitFor(check, options = {}) {
  const { timeoutMs = 10_000, intervalMs = 100, what = "condition" } = typeof options === "number" ? { timeoutMs: options } : options;
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      if (error?.fatal) throw error;
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const cause = lastError ? ` (last error: ${lastError.message ?? lastError})` : "";
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${cause}`);
    }
    await sleep(intervalMs);
  }
}

/** A TCP port on the loopback interface that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** The process ids whose parent is `pid`. */
export async function childPids(pid) {
  const { readdir, readFile } = await import("node:fs/promises");
  const result = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      // The command name may hold spaces and parentheses: the fields after it follow the last ")".
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) result.push(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  return result;
}

/** Whether a process exists and has not ended (a zombie counts as ended). */
export function pidAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}
