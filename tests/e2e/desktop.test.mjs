// Quelvio as a desktop application: its command line; its Debian package unpacked into a
// throwaway root (the validators, the installed binary's window and icon, a deep link
// through the installed desktop entry); the About and shortcuts windows; the dark style
// set through the desktop's color-scheme preference; the window's shortcuts.
//
// The package is the newest <build>/package/quelvio_*.deb beside QUELVIO_BINARY (make it
// with scripts/package.sh), or QUELVIO_DEB.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import path from "node:path";
import { launchApp, newHome, runEnv, run, runOk, waitFor, sleep } from "./harness/index.mjs";
import { spawnTracked, stopTracked } from "./harness/processes.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 240_000 };
const ID = "com.quelvio.app";
const DARK_PAGE = "rgb(27, 27, 26)";

function packagePath() {
  if (process.env.QUELVIO_DEB) return path.resolve(process.env.QUELVIO_DEB);
  const dir = path.join(path.dirname(runEnv.binary), "package");
  const debs = existsSync(dir) ? readdirSync(dir).filter((name) => /^quelvio_.*\.deb$/.test(name)) : [];
  if (debs.length === 0) {
    throw new Error(`no package in ${dir}: make it first (QUELVIO_BUILD_DIR=${path.dirname(dir)} scripts/package.sh)`);
  }
  return path.join(dir, debs.sort().at(-1));
}

/** Starts the given binary (the installed one) through the harness instead of QUELVIO_BINARY. */
async function launchBinary(binary, options) {
  const previous = process.env.QUELVIO_BINARY;
  process.env.QUELVIO_BINARY = binary;
  try {
    return await launchApp(options);
  } finally {
    if (previous === undefined) delete process.env.QUELVIO_BINARY;
    else process.env.QUELVIO_BINARY = previous;
  }
}

/** Runs one of the application's actions over the session bus, as a desktop shell does. */
const activate = (home, action) =>
  runOk("gdbus", ["call", "--session", "--dest", ID, "--object-path", "/com/quelvio/app", "--method", "org.gtk.Actions.Activate", action, "[]", "{}"], { env: home.env, timeoutMs: 10_000 });

/** The visible top-level window whose title matches, once it shows. */
const windowNamed = (home, title) =>
  waitFor(
    async () => {
      const out = await run("xdotool", ["search", "--onlyvisible", "--name", title], { env: home.env, timeoutMs: 5000 });
      return out.stdout.split("\n").filter(Boolean)[0] ?? null;
    },
    { timeoutMs: 10_000, what: `a window titled ${title}` },
  );

/** RGBA pixels of an image file (ImageMagick). */
const rgba = (file) =>
  new Promise((resolve, reject) => {
    execFile("convert", [file, "-depth", "8", "rgba:-"], { encoding: "buffer", maxBuffer: 64 << 20 }, (error, out) => (error ? reject(error) : resolve(out)));
  });

/** The icons of a window's _NET_WM_ICON: [{ width, height, argb: number[] }]. */
async function windowIcons(home, window) {
  const out = await runOk("xprop", ["-id", window, "-notype", "32c", "_NET_WM_ICON"], { env: home.env });
  const numbers = (out.split("=")[1] ?? "")
    .split(",")
    .map((n) => Number(n.trim()))
    .filter((n) => !Number.isNaN(n));
  const icons = [];
  for (let i = 0; i + 2 <= numbers.length;) {
    const [width, height] = [numbers[i], numbers[i + 1]];
    icons.push({ width, height, argb: numbers.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return icons;
}

/** Pixels of a screenshot in the teal of the icon's tile (its gradient runs #26b8a2 → #117d6d). */
async function tealPixels(file) {
  const pixels = await rgba(file);
  let count = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
    if (r < 60 && g > 110 && b > 90 && g > b && g - r > 70) count++;
  }
  return count;
}

/** Mean of the red, green and blue values of an image, 0 (black) to 255 (white). */
async function meanLightness(file) {
  const pixels = await rgba(file);
  let sum = 0;
  for (let i = 0; i < pixels.length; i += 4) sum += (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3;
  return sum / (pixels.length / 4);
}

const darkNow = (app) => app.execute('return matchMedia("(prefers-color-scheme: dark)").matches;');
const setScheme = (home, scheme) => runOk("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", scheme], { env: home.env });

test("--version and --help answer without a display; an unknown option fails and points to --help", TIMEOUT, async () => {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME, LANG: "C.UTF-8" };
  const version = await run(runEnv.binary, ["--version"], { env });
  assert.deepEqual([version.code, version.stdout, version.stderr], [0, "Quelvio 0.1.0\n", ""]);

  const help = await run(runEnv.binary, ["--help"], { env });
  assert.equal(help.code, 0);
  assert.match(help.stdout, /^Usage: quelvio /);
  for (const option of ["-h, --help", "--version", "--automation", "quelvio://"]) {
    assert.ok(help.stdout.includes(option), `--help names ${option}:\n${help.stdout}`);
  }

  const bogus = await run(runEnv.binary, ["--bogus"], { env });
  assert.equal(bogus.code, 2);
  assert.equal(bogus.stdout, "");
  assert.match(bogus.stderr, /unknown option --bogus/);
  assert.match(bogus.stderr, /quelvio --help/);
});

test("the package unpacked into a root: valid metadata, the installed binary's window and icon, a deep link through its desktop entry", TIMEOUT, async (t) => {
  const deb = packagePath();
  const root = mkdtempSync(path.join(runEnv.root, "installed-"));
  await runOk("dpkg-deb", ["-x", deb, root]);
  const share = path.join(root, "usr/share");
  // What dpkg's trigger for desktop entries does on installation: the scheme handler index.
  await runOk("update-desktop-database", [path.join(share, "applications")]);

  // What the desktop and the software centre read.
  const desktopFile = path.join(share, "applications", `${ID}.desktop`);
  await runOk("desktop-file-validate", [desktopFile]);
  await runOk("appstreamcli", ["validate", "--no-net", "--pedantic", path.join(share, "metainfo", `${ID}.metainfo.xml`)]);
  const entry = readFileSync(desktopFile, "utf8");
  assert.match(entry, /^Icon=com\.quelvio\.app$/m);
  assert.match(entry, /^MimeType=.*x-scheme-handler\/quelvio;/m);
  assert.match(entry, /^Exec=quelvio %u$/m);
  for (const size of [16, 32, 48, 128, 256, 512]) {
    const png = readFileSync(path.join(share, `icons/hicolor/${size}x${size}/apps/${ID}.png`));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], `${size}x${size} icon`);
  }
  assert.ok(existsSync(path.join(share, `icons/hicolor/scalable/apps/${ID}.svg`)));
  assert.ok(existsSync(path.join(share, `icons/hicolor/symbolic/apps/${ID}-symbolic.svg`)));
  // The binary is a link into the private folder, where its speech libraries and the
  // practice service lie (found through its run path).
  const installed = path.join(root, "usr/bin/quelvio");
  for (const file of ["quelvio", "quelvio-service", "libsherpa-onnx-c-api.so", "libonnxruntime.so"]) {
    assert.ok(existsSync(path.join(root, "usr/lib/quelvio", file)), `usr/lib/quelvio/${file}`);
  }
  const ldd = await runOk("ldd", [path.join(root, "usr/lib/quelvio/quelvio")]);
  assert.doesNotMatch(ldd, /not found/);
  assert.match(ldd, new RegExp(`libsherpa-onnx-c-api\\.so => ${root}/usr/lib/quelvio/`));

  // No other copy of the entry or the binary may answer for the installed one.
  for (const dir of ["/usr/share/applications", "/usr/local/share/applications"]) {
    assert.ok(!existsSync(path.join(dir, `${ID}.desktop`)), `${dir} already has ${ID}.desktop`);
  }
  const home = await newHome({ t });
  const env = {
    XDG_DATA_DIRS: `${share}:/usr/local/share:/usr/share`,
    PATH: `${path.join(root, "usr/bin")}:${home.env.PATH}`,
  };
  assert.equal((await home.run("sh", ["-c", "command -v quelvio"], { env })).stdout.trim(), installed);
  const handlers = await runOk("gio", ["mime", "x-scheme-handler/quelvio"], { env: { ...home.env, ...env } });
  assert.match(handlers, new RegExp(`${ID.replaceAll(".", "\\.")}\\.desktop`));

  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchBinary(installed, { t, home, env: { ...env, QUELVIO_SERVICE_URL: service.url } });
  assert.equal(readlinkSync(`/proc/${app.pid}/exe`), path.join(root, "usr/lib/quelvio/quelvio"));
  await app.waitForPage(() => document.querySelector("#root")?.children.length > 0, { what: "the page" });

  // The window carries the installed icon: its 32 × 32 image is the package's PNG (GTK
  // hands the window manager premultiplied colours).
  const icons = await windowIcons(home, app.window);
  const icon32 = icons.find((icon) => icon.width === 32 && icon.height === 32);
  assert.ok(icon32, `a 32 × 32 window icon among ${icons.map((i) => `${i.width}x${i.height}`).join(", ")}`);
  const png = await rgba(path.join(share, `icons/hicolor/32x32/apps/${ID}.png`));
  let difference = 0;
  icon32.argb.forEach((argb, i) => {
    const alpha = png[i * 4 + 3];
    const expected = [0, 1, 2].map((c) => Math.round((png[i * 4 + c] * alpha) / 255)).concat(alpha);
    const channels = [(argb >>> 16) & 255, (argb >>> 8) & 255, argb & 255, argb >>> 24];
    channels.forEach((value, c) => (difference = Math.max(difference, Math.abs(value - expected[c]))));
  });
  assert.ok(difference <= 2, `the window icon differs from the package's 32 × 32 PNG by up to ${difference}`);
  await app.screenshot("desktop-installed.png");

  // A link opened on the desktop reaches the running (installed) application through
  // the installed desktop entry: gio starts `quelvio <link>`, which hands it over.
  const link = "quelvio://auth/callback?ticket=from-the-desktop";
  await runOk("gio", ["open", link], { env: { ...home.env, ...env }, timeoutMs: 15_000 });
  await waitFor(async () => JSON.stringify((await app.invokeNative("current_deep_links", {})).ok) === JSON.stringify([link]), {
    timeoutMs: 15_000,
    what: "the link to reach the running application",
  });
});

test("the About window shows the icon and is the main window's; Ctrl+? shows the shortcuts", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await newHome({ t });
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });

  await activate(home, "about");
  const about = await windowNamed(home, "^About");
  const transient = await runOk("xprop", ["-id", about, "WM_TRANSIENT_FOR"], { env: home.env });
  assert.equal(Number(/window id # (0x[0-9a-f]+)/.exec(transient)?.[1]), Number(app.window), transient);
  await sleep(500); // the window's first frame
  const aboutShot = path.join(runEnv.artifacts, "desktop-about.png");
  await runOk("import", ["-window", about, aboutShot], { env: home.env, timeoutMs: 15_000 });
  assert.ok((await tealPixels(aboutShot)) > 3000, "the About window shows the application's icon");
  assert.ok((await meanLightness(aboutShot)) > 180, "the About window is drawn light");
  await runOk("xdotool", ["windowfocus", about, "key", "--clearmodifiers", "Escape"], { env: home.env });
  await waitFor(async () => !(await run("xdotool", ["search", "--onlyvisible", "--name", "^About"], { env: home.env })).stdout.trim(), {
    timeoutMs: 5000,
    what: "Escape to close the About window",
  });

  await app.key("ctrl+question");
  const shortcuts = await windowNamed(home, "^Keyboard Shortcuts$");
  await sleep(500);
  await runOk("import", ["-window", shortcuts, path.join(runEnv.artifacts, "desktop-shortcuts.png")], { env: home.env });
  await runOk("xdotool", ["windowfocus", shortcuts, "key", "--clearmodifiers", "Escape"], { env: home.env });

  // Closing the main window still ends the application while a window of its own was open.
  await activate(home, "about");
  await windowNamed(home, "^About");
  await app.key("ctrl+w");
  await app.waitForExit(10_000);
});

test("the window follows the desktop's dark style as it changes, and the page with it", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await newHome({ t });
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  assert.equal(await darkNow(app), false);

  await setScheme(home, "prefer-dark");
  await app.waitForPage(() => matchMedia("(prefers-color-scheme: dark)").matches, { what: "the dark style" });
  await app.waitForPage((dark) => getComputedStyle(document.body).backgroundColor === dark, {
    what: "the page's dark background",
    args: [DARK_PAGE],
  });
  await sleep(300);
  await app.screenshot("desktop-dark.png");
  // The window's own parts follow as well, not only the page: the About window is dark.
  await activate(home, "about");
  const about = await windowNamed(home, "^About");
  await sleep(500);
  const aboutShot = path.join(runEnv.artifacts, "desktop-about-dark.png");
  await runOk("import", ["-window", about, aboutShot], { env: home.env, timeoutMs: 15_000 });
  assert.ok((await meanLightness(aboutShot)) < 80, "the About window is drawn dark");
  await runOk("xdotool", ["windowfocus", about, "key", "--clearmodifiers", "Escape"], { env: home.env });

  await setScheme(home, "default");
  await app.waitForPage(() => !matchMedia("(prefers-color-scheme: dark)").matches, { what: "the light style again" });
});

test("F11 makes the window full screen and back; Ctrl+N starts a new conversation; Ctrl+, opens Settings", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", "tok-desktop");
  // Full screen is the window manager's to grant.
  const wm = spawnTracked("openbox", ["--sm-disable"], { env: home.env, stdio: "ignore" });
  t.after(() => stopTracked(wm));
  await waitFor(async () => (await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env: home.env })).stdout.includes("window id"), {
    timeoutMs: 10_000,
    what: "the window manager",
  });

  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  const [width, height] = await app.execute("return [innerWidth, innerHeight];");
  await app.key("F11");
  await app.waitForPage(() => innerWidth === screen.width && innerHeight === screen.height, { what: "full screen" });
  await app.key("F11");
  await app.waitForPage((w, h) => innerWidth === w && innerHeight === h, { what: "the window again", args: [width, height] });

  await app.click("#welcome-start");
  await app.waitForPage(() => [...document.querySelectorAll('[data-role="assistant"]')].some((b) => b.textContent.includes("Hello there!")), { timeoutMs: 20_000, what: "the partner's reply" });
  await app.waitForElement(".history-list [aria-current=true]");
  await app.key("ctrl+n");
  await app.waitForPage(() => document.querySelectorAll("[data-role]").length === 0, { what: "an empty conversation" });
  assert.equal(await app.execute("return document.querySelectorAll('.history-title').length;"), 1);
  assert.equal(await app.execute("return document.querySelectorAll('.history-list [aria-current=true]').length;"), 0);

  await app.key("ctrl+comma");
  await app.waitForElement("#dialog-settings");
});
