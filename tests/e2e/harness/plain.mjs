// A plain start of the application (not under WebDriver), as a user starts it, so its
// page storage survives restarts. Such a run is driven with xdotool and read back from
// the screen: compare rectangles of its window with captures of a WebDriver run that
// went through the same steps.
import { execFile } from "node:child_process";
import { runEnv } from "./run-env.mjs";
import { runOk, sleep, spawnTracked, stopTracked, waitFor } from "./processes.mjs";

export const xdotoolFor = (home, args) => runOk("xdotool", args, { env: home.env, timeoutMs: 10_000 });

/** Starts the binary with the user's environment; ended when the test ends. */
export async function startPlain(t, home, env = {}) {
  const child = spawnTracked(runEnv.binary, [], { env: { ...home.env, ...env }, stdio: "ignore" });
  t.after(() => stopTracked(child));
  const window = await waitFor(async () => (await xdotoolFor(home, ["search", "--onlyvisible", "--pid", String(child.pid)]).catch(() => "")).split("\n")[0], {
    timeoutMs: 20_000,
    what: "the window of the plain start",
  });
  return { child, window };
}

/** Closes the window as a user does; true when the application then ended by itself. */
export async function closePlain(home, plain) {
  await xdotoolFor(home, ["windowfocus", plain.window]);
  await xdotoolFor(home, ["key", "--clearmodifiers", "ctrl+w"]);
  const ended = await Promise.race([plain.child.exitPromise.then(() => true), sleep(10_000).then(() => false)]);
  await stopTracked(plain.child);
  return ended;
}

/** The raw RGB pixels of a rectangle of a window, as the screen shows it. */
export function capture(home, windowId, { x, y, width, height }) {
  return new Promise((resolve, reject) => {
    execFile(
      "import",
      ["-silent", "-window", windowId, "-crop", `${width}x${height}+${x}+${y}`, "+repage", "rgb:-"],
      { env: home.env, encoding: "buffer", maxBuffer: 64 * 1024 * 1024, timeout: 15_000 },
      (error, stdout) => (error ? reject(error) : resolve(stdout)),
    );
  });
}

/** Share of pixels that differ between two captures of the same size. */
export function difference(a, b) {
  if (a.length !== b.length) return 1;
  let differing = 0;
  for (let i = 0; i < a.length; i += 3) {
    if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) differing++;
  }
  return differing / (a.length / 3);
}

/** Rectangles of elements in window pixels (the view fills the window at its top-left). */
export const rects = (app, selectors) =>
  app.execute(
    `return arguments[0].map((css) => {
       const r = document.querySelector(css).getBoundingClientRect();
       return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
     });`,
    [selectors],
  );

export const centre = (r) => [String(r.x + Math.floor(r.width / 2)), String(r.y + Math.floor(r.height / 2))];

/** Waits until the rectangles look as in `expected` (pixel for pixel, bar a few). */
export async function waitForLook(home, window, regions, expected, what, { timeoutMs = 20_000, before } = {}) {
  let last = [];
  try {
    await waitFor(
      async () => {
        if (before) await before();
        last = [];
        for (const [index, region] of regions.entries()) {
          last.push(difference(await capture(home, window, region), expected[index]));
        }
        return last.every((share) => share < 0.002);
      },
      { timeoutMs, intervalMs: 500, what },
    );
  } catch (error) {
    error.message += ` (share of differing pixels: ${last.map((v) => v.toFixed(4)).join(", ")})`;
    throw error;
  }
}
