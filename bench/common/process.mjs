// What the benchmarks' node scripts share: their command-line options and a process's memory.

import { readFileSync } from "node:fs";

/** The text after `name` on the command line, or `fallback`. */
export function argument(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
}

/** The number after `name` on the command line, or `fallback`. */
export function option(name, fallback) {
  const text = argument(name, null);
  return text === null ? fallback : Number(text);
}

/** Resident memory now and at its peak (KiB), and the thread count, from /proc. */
export function processMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? NaN);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM"), threads: Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? NaN) };
}
