// What the service benchmarks share: their command-line numbers and a process's memory.

import { readFileSync } from "node:fs";

/** The number after `name` on the command line, or `fallback`. */
export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

/** Resident memory now and at its peak (KiB), and the thread count, from /proc. */
export function processMemory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? NaN);
  return { rss: kib("VmRSS"), hwm: kib("VmHWM"), threads: Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? NaN) };
}
