// Starts the real application through WebKitWebDriver and drives it: page scripts
// through WebDriver, real mouse and keyboard input through xdotool (this WebDriver
// cannot click or type into a GTK 4 window).
import path from "node:path";
import { openSync, closeSync, readFileSync, realpathSync } from "node:fs";
import { readlink } from "node:fs/promises";
import { runEnv } from "./run-env.mjs";
import { newHome } from "./home.mjs";
import { WebDriverSession, webdriverRequest } from "./webdriver.mjs";
import { spawnTracked, stopTracked, runOk, waitFor, freePort, childPids, pidAlive, sleep } from "./processes.mjs";

/** A rejection in the page, with the rejected value as it was (often a plain string). */
export class PageError extends Error {
  constructor(value) {
    super(typeof value === "string" ? value : JSON.stringify(value));
    this.value = value;
  }
}

// Runs an (async) function in the page and hands back { ok } or { error }. The function's
// source is spliced into the script text, so the page needs no eval of its own.
const evaluateScript = (fn) => `
const done = arguments[arguments.length - 1];
const args = Array.prototype.slice.call(arguments, 0, -1);
Promise.resolve()
  .then(() => (${fn}).apply(null, args))
  .then((value) => done({ ok: value === undefined ? null : value }),
        (error) => done({ error: error instanceof Error ? error.message : error === undefined ? null : error }));
`;

const xdotool = (args, options) => runOk("xdotool", args, { timeoutMs: 10_000, ...options });

/**
 * The application under test has ended (crashed, or was closed): nothing more can come
 * from its page. Waits that see it stop at once instead of running to their limit.
 */
export class AppGoneError extends Error {
  constructor(app, cause) {
    const tail = app.log().trim().split("\n").slice(-15).join("\n");
    super(`the application (pid ${app.pid}) has ended${cause ? ` (${cause})` : ""}` + (tail ? `\n--- its last output ---\n${tail}` : ""));
    this.fatal = true;
  }
}

export class App {
  #offset = null;

  constructor({ home, driver, session, pid, window, logFile, ownHome }) {
    this.home = home;
    this.driver = driver;
    this.session = session;
    this.pid = pid;
    this.window = window;
    this.logFile = logFile;
    this.ownHome = ownHome;
  }

  /** Runs a script body in the page (WebDriver "execute"); `arguments` holds args. */
  execute(script, args = []) {
    return this.session.execute(script, args);
  }

  /** Runs a script body whose last argument is the callback that ends it. */
  executeAsync(script, args = []) {
    return this.session.executeAsync(script, args);
  }

  /** Runs `fn` (a function or its source) in the page with JSON-able args; awaits its promise. */
  async evaluate(fn, ...args) {
    let result;
    try {
      result = await this.session.executeAsync(evaluateScript(fn), args);
    } catch (error) {
      throw this.#goneOr(error);
    }
    if (result && "error" in result) throw new PageError(result.error);
    return result?.ok;
  }

  /** `error` as it is, or an AppGoneError when the application has ended meanwhile. */
  #goneOr(error) {
    if (this.closed) return error;
    if (!this.running()) return new AppGoneError(this, error?.message);
    // The driver loses its session when the browser process goes; the pid may linger a moment.
    if (error?.error === "invalid session id") return new AppGoneError(this, error.message);
    return error;
  }

  /**
   * Posts one message to the native bridge exactly as the page's bridge module does and
   * returns the native answer parsed: { ok: value } or { error: "text" }.
   */
  async invokeNative(name, args = {}) {
    return this.postRaw(`${name}\n${JSON.stringify(args)}`);
  }

  /**
   * Posts a message text as it is to the native bridge; returns the parsed answer. A reply
   * that says "pending" is followed by the answer itself, which the page's bridge receives.
   */
  async postRaw(message) {
    const reply = await this.evaluate(async (text) => {
      try {
        const first = await window.webkit.messageHandlers.quelvio.postMessage(text);
        if (typeof first === "string" && first.startsWith('{"pending":')) return { reply: await window.__quelvioAnswers.wait(JSON.parse(first).pending) };
        return { reply: first };
      } catch (error) {
        return { thrown: String(error?.message ?? error) };
      }
    }, message);
    if ("thrown" in reply) throw new Error(`the bridge rejected the message itself: ${reply.thrown}`);
    if (typeof reply.reply !== "string") throw new Error(`the bridge answered a non-text: ${JSON.stringify(reply.reply)}`);
    return JSON.parse(reply.reply);
  }

  async find(css) {
    return this.session.findElement(css);
  }

  async text(css) {
    return this.session.elementText(await this.find(css));
  }

  /** The element's rectangle as WebDriver reports it (page coordinates, CSS pixels). */
  async rect(css) {
    return this.session.elementRect(await this.find(css));
  }

  /**
   * Waits until `fn` (run in the page, see evaluate) returns something truthy, and returns it.
   * Fails at once, naming the cause, when the application has ended.
   */
  waitForPage(fn, { timeoutMs = 10_000, what, args = [] } = {}) {
    return waitFor(() => this.evaluate(fn, ...args), { timeoutMs, what: what ?? String(fn).slice(0, 120) });
  }

  /**
   * Polls a test-side function (which may call the app) until it returns something truthy;
   * fails at once when the application has ended.
   */
  waitFor(check, options) {
    return waitFor(async () => {
      if (!this.closed && !this.running()) throw new AppGoneError(this);
      return check();
    }, options);
  }

  waitForElement(css, { timeoutMs = 10_000 } = {}) {
    return this.waitForPage((selector) => document.querySelector(selector) !== null, {
      timeoutMs,
      what: `element ${css}`,
      args: [css],
    });
  }

  /**
   * Saves a PNG of the window as it is on the screen; a relative path lands in
   * tests/artifacts/. (WebDriver's own screenshot never answers with this web view.)
   */
  async screenshot(file) {
    const target = path.resolve(runEnv.artifacts, file);
    await runOk("import", ["-window", this.window, target], { env: this.home.env, timeoutMs: 15_000 });
    return target;
  }

  /** The top-level window's position and size in screen pixels. */
  async windowGeometry() {
    const out = await xdotool(["getwindowgeometry", "--shell", this.window]);
    const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, "m").exec(out)?.[1]);
    return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
  }

  /** Asks for a new window size as a user or window manager would, and waits until it settles. */
  async resize(width, height) {
    await xdotool(["windowsize", this.window, String(width), String(height)]);
    let last = null;
    return waitFor(
      async () => {
        await sleep(150);
        const now = await this.windowGeometry();
        const settled = last && now.width === last.width && now.height === last.height;
        last = now;
        return settled ? now : null;
      },
      { timeoutMs: 5000, what: "the window size to settle" },
    );
  }

  /** The web view's top-left corner inside the window, found by moving the pointer over it. */
  async #viewOffset() {
    if (this.#offset) return this.#offset;
    await this.execute("window.__e2ePointer = null;" + "window.addEventListener('mousemove', (e) => { window.__e2ePointer = [e.clientX, e.clientY]; }, true);");
    const geometry = await this.windowGeometry();
    const x = Math.round(geometry.width / 2);
    const y = Math.round(geometry.height / 2);
    await xdotool(["mousemove", "--window", this.window, String(x - 5), String(y - 5)]);
    await xdotool(["mousemove", "--window", this.window, String(x), String(y)]);
    // Events arrive in order, so once the reported position stops changing it is the last move's.
    const final = await waitFor(
      async () => {
        const first = await this.execute("return window.__e2ePointer;");
        await sleep(100);
        const second = await this.execute("return window.__e2ePointer;");
        return first && second && first[0] === second[0] && first[1] === second[1] && second;
      },
      { timeoutMs: 3000, intervalMs: 50, what: "the page to see the pointer" },
    ).catch(() => null);
    if (final) {
      this.#offset = { x: x - final[0], y: y - final[1] };
    } else {
      // Without pointer events, assume the view fills the window below any title bar.
      const inner = await this.execute("return [window.innerWidth, window.innerHeight];");
      const side = Math.max(0, Math.round((geometry.width - inner[0]) / 2));
      this.#offset = { x: side, y: Math.max(0, geometry.height - inner[1] - side) };
    }
    return this.#offset;
  }

  /** A real left click at the centre of the element (scrolled into view first). */
  async click(css, { timeoutMs = 10_000 } = {}) {
    await this.waitForElement(css, { timeoutMs });
    const centre = await this.execute(
      "const el = document.querySelector(arguments[0]);" +
        "if (!el) return null;" +
        "el.scrollIntoView({ block: 'center', inline: 'center' });" +
        "const r = el.getBoundingClientRect();" +
        "return [r.left + r.width / 2, r.top + r.height / 2];",
      [css],
    );
    if (!centre) throw new Error(`no element ${css} to click`);
    const offset = await this.#viewOffset();
    const x = Math.round(offset.x + centre[0]);
    const y = Math.round(offset.y + centre[1]);
    await xdotool(["mousemove", "--window", this.window, String(x), String(y), "click", "1"]);
  }

  /**
   * Types text with the real keyboard into whatever has the focus in the window. Keep to
   * characters of the keyboard map (ASCII): xdotool types others by remapping a key for a
   * moment, and a busy page may read the key after the map is restored. Input arrives a
   * little after this returns: wait for its effect (waitForPage), never read it once.
   */
  async type(text) {
    await xdotool(["windowfocus", this.window]);
    await xdotool(["type", "--delay", "20", "--clearmodifiers", "--", text], { timeoutMs: 10_000 + text.length * 100 });
  }

  /** Presses a key or chord by its X name, for example "Return", "Escape", "ctrl+a". */
  async key(name) {
    await xdotool(["windowfocus", this.window]);
    await xdotool(["key", "--clearmodifiers", name]);
  }

  running() {
    return pidAlive(this.pid);
  }

  /** Waits until the application process has ended; false if it is still running at the limit. */
  async waitForExit(timeoutMs = 10_000) {
    return waitFor(() => !this.running(), { timeoutMs, what: "the application to end" }).then(
      () => true,
      () => false,
    );
  }

  /** The application's own output (and the driver's), for failure messages. */
  log() {
    try {
      return readFileSync(this.logFile, "utf8");
    } catch {
      return "";
    }
  }

  /**
   * Ends the run the way a user does (closing the window), then ends the session and
   * anything left over. Resolves true when the application ended by itself after its
   * window closed, false when it had to be killed.
   */
  async close() {
    if (this.closed) return this.endedByItself;
    this.closed = true;
    this.endedByItself = false;
    try {
      if (this.running()) {
        await this.session.request("DELETE", "/window", undefined, 10_000).catch(() => {});
        this.endedByItself = await this.waitForExit(10_000);
      }
      await this.session.delete(5000).catch(() => {});
    } finally {
      await stopTracked(this.driver);
      if (pidAlive(this.pid)) process.kill(this.pid, "SIGKILL");
      if (this.ownHome) await this.home.dispose();
    }
    return this.endedByItself;
  }
}

async function launchOnce({ home, env, args, attempt, launchTimeoutMs }) {
  const binary = runEnv.binary;
  const port = await freePort();
  const logFile = path.join(home.path, `app-${Date.now()}-${attempt}.log`);
  const fd = openSync(logFile, "a");
  const driver = spawnTracked("WebKitWebDriver", [`--port=${port}`], {
    env: { ...home.env, ...env },
    stdio: ["ignore", fd, fd],
  });
  closeSync(fd);
  const base = `http://127.0.0.1:${port}`;
  let pid = null;
  try {
    await waitFor(() => webdriverRequest(base, "GET", "/status", undefined, 2000).then((v) => v?.ready !== false), {
      timeoutMs: 10_000,
      what: "WebKitWebDriver to listen",
    });
    const session = await WebDriverSession.create(base, { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } } }, launchTimeoutMs);
    await session.setTimeouts({ script: 60_000 });
    const real = realpathSync(binary);
    pid = await waitFor(
      async () => {
        for (const child of await childPids(driver.pid)) {
          if ((await readlink(`/proc/${child}/exe`).catch(() => "")) === real) return child;
        }
        return null;
      },
      { timeoutMs: 10_000, what: "the application process" },
    );
    const window = await waitFor(
      async () => {
        const out = await runOk("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
          env: home.env,
          timeoutMs: 5000,
        }).catch(() => "");
        return out.split("\n").filter(Boolean)[0] ?? null;
      },
      { timeoutMs: 15_000, what: "the application window" },
    );
    const app = new App({ home, driver, session, pid, window, logFile });
    await app.waitForPage(() => document.readyState === "complete", { timeoutMs: 20_000, what: "the start page" });
    return app;
  } catch (error) {
    await stopTracked(driver);
    if (pid && pidAlive(pid)) process.kill(pid, "SIGKILL");
    let log = "";
    try {
      log = readFileSync(logFile, "utf8").slice(-2000);
    } catch {
      // no log
    }
    error.message += log ? `\n--- application output ---\n${log}` : "";
    throw error;
  }
}

/**
 * Starts the application for one test.
 *   home  a Home from newHome(); a fresh one (torn down on close) when absent
 *   env   extra environment, e.g. { QUELVIO_SERVICE_URL: service.url }
 *   args  extra command-line arguments after --automation
 *   t     the node:test context: the app is closed when the test ends
 * A launch that fails is tried once more.
 */
export async function launchApp({ home, env = {}, args = [], t, launchTimeoutMs = 30_000 } = {}) {
  const ownHome = !home;
  home ??= await newHome();
  let app;
  try {
    try {
      app = await launchOnce({ home, env, args, attempt: 1, launchTimeoutMs });
    } catch (first) {
      try {
        app = await launchOnce({ home, env, args, attempt: 2, launchTimeoutMs });
      } catch (second) {
        second.message = `launch failed twice.\nfirst: ${first.message}\nsecond: ${second.message}`;
        throw second;
      }
    }
  } catch (error) {
    if (ownHome) await home.dispose();
    throw error;
  }
  app.ownHome = ownHome;
  t?.after(() => app.close());
  return app;
}
