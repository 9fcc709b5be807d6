// A test's own user: home folder, XDG folders, session bus, unlocked keyring and a
// default browser that only records the URLs it is asked to open. Everything the
// application stores (local storage, credentials, models) lands inside it, and it
// outlives restarts of the application within one test.
import path from "node:path";
import { mkdtemp, mkdir, writeFile, readFile, chmod } from "node:fs/promises";
import { runEnv } from "./run-env.mjs";
import { spawnTracked, stopTracked, run, runOk, waitFor } from "./processes.mjs";

const KEYRING_PASSWORD = "quelvio-e2e";
// The schema the application's credentials are stored under (libsecret's xdg:schema).
const CREDENTIAL_SCHEMA = "com.quelvio.app.Credential";

export class Home {
  constructor(dir, env, processes) {
    this.path = dir;
    this.env = env;
    this.processes = processes;
    this.openedUrlsFile = path.join(dir, "opened-urls");
    this.browserAnswerFile = path.join(dir, "browser-answer");
  }

  /** Where the web view saves downloads (the user's XDG download folder). */
  get downloadDir() {
    return path.join(this.path, "Downloads");
  }

  get dataHome() {
    return this.env.XDG_DATA_HOME;
  }

  /** Runs a program as this user (its bus, keyring and folders); resolves with code and output. */
  run(file, args = [], { env, ...options } = {}) {
    return run(file, args, { ...options, env: { ...this.env, ...env } });
  }

  /** The URLs the default browser was asked to open, oldest first. */
  async openedUrls() {
    try {
      return (await readFile(this.openedUrlsFile, "utf8")).split("\n").filter(Boolean);
    } catch (error) {
      if (error.code === "ENOENT") return [];
      throw error;
    }
  }

  /**
   * Makes the default browser answer the next URL it opens the way a sign-in page does
   * when the learner is done: it starts `program` with `link` (a deep link), as a
   * second start of the application would be. One answer per call.
   */
  async answerNextBrowserOpen(program, link) {
    await writeFile(this.browserAnswerFile, `${program}\n${link}\n`);
  }

  /** Stores a credential in this user's keyring as the application stores it. */
  async secretStore(key, value) {
    const args = ["store", "--label", `Quelvio ${key}`, "xdg:schema", CREDENTIAL_SCHEMA, "key", key];
    const result = await this.run("secret-tool", args, { input: value, timeoutMs: 10_000 });
    if (result.code !== 0) throw new Error(`secret-tool store failed: ${result.stderr || result.error?.message}`);
  }

  /** A secret stored in this user's keyring under the given attributes, or null. */
  async secretLookup(attributes) {
    const args = ["lookup", ...Object.entries(attributes).flat()];
    const result = await this.run("secret-tool", args, { timeoutMs: 10_000 });
    if (result.timedOut) throw new Error("secret-tool lookup timed out");
    return result.code === 0 ? result.stdout : null;
  }

  async dispose() {
    for (const child of this.processes.reverse()) await stopTracked(child);
    this.processes = [];
  }
}

async function firstLine(child, what, timeoutMs) {
  let text = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing within ${timeoutMs} ms`)), timeoutMs);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, end).trim());
      }
    });
    child.exitPromise.then(({ code, error }) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended early (${error?.message ?? `status ${code}`})`));
    });
  });
}

async function installFakeBrowser(home) {
  const script = path.join(home.path, "fake-browser.sh");
  // Records the URL; then, when a test asked for it, sends the learner back through a
  // deep link once, as a sign-in page would.
  await writeFile(
    script,
    [
      "#!/bin/sh",
      `printf '%s\\n' "$1" >> '${home.openedUrlsFile}'`,
      `answer='${home.browserAnswerFile}'`,
      'if [ -f "$answer" ]; then',
      '  { read -r program; read -r link; } < "$answer"',
      '  rm -f "$answer"',
      '  "$program" "$link" >/dev/null 2>&1 &',
      "fi",
      "",
    ].join("\n"),
  );
  await chmod(script, 0o755);
  const applications = path.join(home.env.XDG_DATA_HOME, "applications");
  await mkdir(applications, { recursive: true });
  await writeFile(
    path.join(applications, "fakebrowser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Fake Browser",
      `Exec=${script} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  const defaults = ["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}=fakebrowser.desktop`);
  await writeFile(path.join(home.env.XDG_CONFIG_HOME, "mimeapps.list"), ["[Default Applications]", ...defaults, ""].join("\n"));
}

// The user's folders as a desktop session names them, so downloads land in ~/Downloads.
async function writeUserDirs(home) {
  await mkdir(home.downloadDir, { recursive: true });
  await writeFile(path.join(home.env.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
}

// The desktop's style preference, which the window (libadwaita) and with it the web
// view's prefers-color-scheme follow: GNOME's color-scheme setting, kept in this home's
// GSettings key file (GSETTINGS_BACKEND=keyfile). `gsettings set` with home.env changes
// it while the application runs.
async function writeAppearance(home, appearance) {
  const dir = path.join(home.env.XDG_CONFIG_HOME, "glib-2.0", "settings");
  await mkdir(dir, { recursive: true });
  const scheme = appearance === "dark" ? "prefer-dark" : "default";
  await writeFile(path.join(dir, "keyfile"), `[org/gnome/desktop/interface]\ncolor-scheme='${scheme}'\n`);
}

/**
 * A fresh user for one test. With `t` (the node:test context) it is torn down when the
 * test ends, passed or failed. `appearance` "dark" makes the desktop prefer dark.
 */
export async function newHome({ t, appearance = "light" } = {}) {
  const dir = await mkdtemp(path.join(runEnv.root, "home-"));
  const env = {
    PATH: process.env.PATH,
    LANG: "C.UTF-8",
    HOME: dir,
    USER: process.env.USER || "root",
    XDG_DATA_HOME: path.join(dir, ".local/share"),
    XDG_CONFIG_HOME: path.join(dir, ".config"),
    XDG_CACHE_HOME: path.join(dir, ".cache"),
    XDG_RUNTIME_DIR: path.join(dir, "runtime"),
    XDG_DATA_DIRS: "/usr/local/share:/usr/share",
    XDG_CONFIG_DIRS: "/etc/xdg",
    DISPLAY: runEnv.display,
    GDK_BACKEND: "x11",
    NO_AT_BRIDGE: "1",
    GTK_A11Y: "none",
    GSETTINGS_BACKEND: "keyfile",
    // Software rendering without compositing paints fastest under Xvfb.
    GSK_RENDERER: "cairo",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    // Never the real conversation model (~1.1 GB) from the internet: a closed loopback
    // port. A test that needs the model serves its own and sets the variable.
    QUELVIO_LLM_MODEL_URL: "http://127.0.0.1:9/no-conversation-model-in-tests",
  };
  for (const key of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) await mkdir(env[key], { recursive: true });
  await mkdir(env.XDG_RUNTIME_DIR, { mode: 0o700 });

  const processes = [];
  const home = new Home(dir, env, processes);
  t?.after(() => home.dispose());
  try {
    const bus = spawnTracked("dbus-daemon", ["--session", "--nofork", "--nopidfile", "--print-address=1"], { env });
    processes.push(bus);
    env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus, "dbus-daemon", 10_000);

    const keyring = spawnTracked("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    processes.push(keyring);
    keyring.stdin.end(KEYRING_PASSWORD);
    await waitFor(
      async () => {
        const out = await runOk(
          "dbus-send",
          ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
          { env, timeoutMs: 5000 },
        );
        return /boolean true/.test(out);
      },
      { timeoutMs: 10_000, what: "the keyring on the session bus" },
    );
    await installFakeBrowser(home);
    await writeUserDirs(home);
    await writeAppearance(home, appearance);
  } catch (error) {
    await home.dispose();
    throw error;
  }
  return home;
}
