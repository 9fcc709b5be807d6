// The learner's stored data on the real binary when the disk fights back: a data
// folder on a full disk at start, a read-only data folder, and a profile of an older
// version whose data is only in the web view's storage. Full disks and read-only
// folders are real mounts (a small tmpfs, a read-only bind mount), made in a mount
// namespace of this file's own so that nothing of them reaches the system: the file
// runs itself again under unshare(1) and reports that run as one test.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { closeSync, openSync, writeSync } from "node:fs";
import { mkdir, readFile, rm, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchApp, newHome, waitFor } from "./harness/index.mjs";
import { closePlain, startPlain } from "./harness/plain.mjs";
import { startFakeService, chatReply } from "../fixtures/fake-service.mjs";

const OWN_MOUNTS = "QUELVIO_E2E_OWN_MOUNTS";
const TOKEN = "tok-storage-3b8e";
const REPLY = "Nice.";
const NOT_SAVED = "⚠ Storage is full — new changes are not being saved.";
const READ_ONLY = "⚠ The history folder is read-only — new changes are not being saved.";
const NEWER = "⚠ This history was written by a newer Quelvio — new changes are not being saved.";
const TIMEOUT = { timeout: 420_000 };
const INNER_TESTS = 4;

if (process.env[OWN_MOUNTS] !== "1") {
  test("stored data on a full disk, a read-only folder, a damaged or newer file and an older profile (in a mount namespace of their own)", { timeout: 1_500_000 }, async () => {
    // As root a mount namespace is enough; any other user gets one inside a user namespace.
    const unshare = process.getuid() === 0 ? ["--mount", "--propagation", "private"] : ["--user", "--map-root-user", "--mount", "--propagation", "private"];
    // Not as a child of this test runner (it would skip the file): a run of its own.
    const { NODE_TEST_CONTEXT: _runner, ...env } = process.env;
    const child = spawn("unshare", [...unshare, process.execPath, "--test-reporter=tap", fileURLToPath(import.meta.url)], {
      env: { ...env, [OWN_MOUNTS]: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    const code = await new Promise((resolve) => child.on("close", (status) => resolve(status)));
    process.stderr.write(output);
    assert.equal(code, 0, `the run in its own mount namespace failed (unshare ${unshare.join(" ")}):\n${output.slice(-6000)}`);
    assert.match(output, new RegExp(`^# pass ${INNER_TESTS}$`, "m"), "every test ran in the mount namespace");
  });
} else {
  registerTests();
}

// ---- Mounts, inside this file's own namespace. ----

const mount = (args) => execFileSync("mount", args, { stdio: "pipe" });

/** A tmpfs of `bytes` over the folder, until the test ends. */
async function tmpfsOver(t, folder, bytes) {
  await mkdir(folder, { recursive: true });
  mount(["-t", "tmpfs", "-o", `size=${bytes},mode=0700`, "tmpfs", folder]);
  t.after(() => execFileSync("umount", ["-l", folder]));
}

/** The folder as a read-only view of itself; the returned function makes it writable again. */
function readOnly(t, folder) {
  mount(["--bind", folder, folder]);
  mount(["-o", "remount,bind,ro", folder]);
  let mounted = true;
  const undo = () => {
    if (mounted) execFileSync("umount", ["-l", folder]);
    mounted = false;
  };
  t.after(undo);
  return undo;
}

/** Fills the disk under `file` to the last byte. */
function fillDisk(file) {
  const fd = openSync(file, "a");
  try {
    for (let piece = 1 << 20; piece >= 1; piece = Math.floor(piece / 2)) {
      const zeros = Buffer.alloc(piece);
      for (;;) {
        try {
          writeSync(fd, zeros);
        } catch (error) {
          if (error.code === "ENOSPC") break;
          throw error;
        }
      }
    }
  } finally {
    closeSync(fd);
  }
}

// ---- The application. ----

const dataFolder = (home) => path.join(home.dataHome, "com.quelvio.app");

async function practiceService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  service.respond("/chat", chatReply([REPLY]));
  return service;
}

async function userWithToken(t) {
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", TOKEN);
  return home;
}

async function startApp(t, home, service) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
  return app;
}

/** Closes the window and checks the application ended by itself (its store closed cleanly). */
async function closeApp(app) {
  assert.equal(await app.close(), true, "closing the window ends the application");
}

/** One learner turn in a new conversation; resolves with the conversation's id once it is listed. */
async function newConversation(app, text) {
  const before = await listed(app);
  if ((await app.execute("return document.querySelectorAll('[data-testid=\"bubble\"]').length;")) > 0) {
    await app.click("#history-new");
    await app.waitForPage(() => document.querySelectorAll('[data-testid="bubble"]').length === 0, {
      what: "an empty thread",
    });
  }
  if (await app.execute("return document.getElementById('welcome-skip') !== null;")) await app.click("#welcome-skip");
  // A busy machine's page may miss a typed key: the text is typed afresh once.
  for (let attempt = 1; ; attempt++) {
    await app.click("#composer-input");
    if (attempt > 1) {
      await app.key("ctrl+a");
      await app.key("BackSpace");
    }
    await app.type(text);
    const typed = await app
      .waitForPage((want) => document.getElementById("composer-input").value === want, {
        args: [text],
        timeoutMs: 20_000 + text.length * 500,
        what: `"${text}" in the composer`,
      })
      .catch((error) => (attempt < 2 ? null : Promise.reject(error)));
    if (typed) break;
  }
  await app.key("Return");
  return app.waitForPage(
    (reply, known) => {
      const bubbles = [...document.querySelectorAll('[data-role="assistant"]')];
      if (bubbles.at(-1)?.textContent !== reply || bubbles.at(-1).querySelector(".caret")) return null;
      const ids = [...document.querySelectorAll('[data-testid="history-item"]')].map((row) => row.dataset.id);
      return ids.find((id) => !known.includes(id)) ?? null;
    },
    { args: [REPLY, before], timeoutMs: 40_000, what: `the turn "${text}" to be answered and listed` },
  );
}

/** Ops that store these conversations and their index as the page does; `padding` lengthens each record. */
function storedHistory(ids, padding = 0) {
  const records = ids.map((id, i) => ({
    id,
    title: `Stored ${i + 1}`,
    createdAt: 1_700_000_000_000 + i,
    updatedAt: 1_700_000_000_000 + i,
    messages: [
      { id: `${id}u`, role: "user", content: padding ? `I goed home. marker-${id}| ${"la ".repeat(padding / 3)}` : "I goed home" },
      { id: `${id}a`, role: "assistant", content: REPLY },
    ],
    evaluations: {},
  }));
  const index = records.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }));
  return [
    ...records.map((record) => ({ key: `quelvio.conv.${record.id}`, value: JSON.stringify(record) })),
    { key: "quelvio.conv.index", value: JSON.stringify(index) },
    { key: "quelvio.welcome.seen", value: "1" },
  ];
}

/** Overwrites the table page of the store file that holds `marker` with bytes no page can have. */
async function damagePageWith(file, marker) {
  const bytes = await readFile(file);
  const page = bytes.readUInt16BE(16);
  const at = bytes.indexOf(marker);
  assert.ok(at > page, `${marker} is on a page after the first`);
  const start = Math.floor(at / page) * page;
  assert.equal(bytes[start], 0x0d, "the marker is on a table leaf page");
  bytes.fill(0xa5, start, start + page);
  await writeFile(file, bytes);
}

const listed = (app) => app.execute("return [...document.querySelectorAll('[data-testid=\"history-item\"]')].map((row) => row.dataset.id);");

const warning = (app) => app.execute("return document.getElementById('storage-warning')?.textContent ?? null;");

/** Waits until the sidebar lists exactly these conversations (any order). */
const waitForListed = (app, ids, what) =>
  app.waitForPage(
    (want) => {
      const shown = [...document.querySelectorAll('[data-testid="history-item"]')].map((row) => row.dataset.id);
      return shown.length === want.length && want.every((id) => shown.includes(id));
    },
    { args: [ids], timeoutMs: 15_000, what },
  );

// ---- An older version's profile: the web view's own storage, written by WebKit itself. ----

// A page of the application's origin that stores the items it is given, through a web
// view over the same storage folders the application uses. Printed "stored" once WebKit
// has had the time to write them to disk and the view has gone.
const OLD_VERSION = String.raw`
import json, sys
import gi
gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import Gio, GLib, Gtk, WebKit

data_dir, cache_dir, items = sys.argv[1], sys.argv[2], sys.argv[3]
page = ("<script>const items = " + items + ";"
        "for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);"
        "document.title = 'stored ' + localStorage.length;</script>").encode()

def serve(request):
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(page))
    request.finish(stream, len(page), "text/html")

context = WebKit.WebContext.new()
context.register_uri_scheme("quelvio-app", serve)
context.get_security_manager().register_uri_scheme_as_secure("quelvio-app")
session = WebKit.NetworkSession.new(data_dir, cache_dir)
app = Gtk.Application(application_id="com.quelvio.OlderVersion", flags=Gio.ApplicationFlags.NON_UNIQUE)

def activate(app):
    window = Gtk.ApplicationWindow(application=app)
    view = WebKit.WebView(web_context=context, network_session=session)
    window.set_child(view)
    def titled(view, _):
        if (view.get_title() or "").startswith("stored"):
            print(view.get_title(), flush=True)
            # WebKit writes local storage to disk shortly after the change, and for
            # good when the view goes.
            GLib.timeout_add(1500, lambda: (window.destroy(), False)[1])
    view.connect("notify::title", titled)
    view.load_uri("quelvio-app://app/")
    window.present()

app.connect("activate", activate)
GLib.timeout_add_seconds(60, lambda: app.quit())
app.run([])
`;

/** Stored values as the native store holds them, read beside the running application. */
async function storedKeys(file) {
  const script = [
    "import sqlite3, sys, json",
    "db = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)",
    "keys = [k for (k,) in db.execute('SELECT key FROM entries ORDER BY key')]",
    "marker = db.execute(\"SELECT count(*) FROM meta WHERE name = 'imported-web-storage'\").fetchone()[0]",
    "print(json.dumps({'keys': keys, 'imported': marker == 1}))",
  ].join("\n");
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8", stdio: "pipe" }));
}

function registerTests() {
  test("a full disk at start: the history is listed and the warning shows; once there is room nothing is lost and new turns are stored", TIMEOUT, async (t) => {
    const service = await practiceService(t);
    const home = await userWithToken(t);
    const folder = dataFolder(home);
    await tmpfsOver(t, folder, 24 << 20);

    let app = await startApp(t, home, service);
    const first = await newConversation(app, "I goed home");
    const second = await newConversation(app, "She buyed apples");
    assert.equal(await warning(app), null);
    await closeApp(app);

    const filler = path.join(folder, "filler");
    fillDisk(filler);
    app = await startApp(t, home, service);
    await waitForListed(app, [first, second], "the stored conversations on a full disk");
    await app.waitForElement("#storage-warning", { timeoutMs: 15_000 });
    assert.equal(await warning(app), NOT_SAVED);
    const full = (await app.invokeNative("store_load", {})).ok;
    assert.equal(full.writable, false);
    t.diagnostic(`full disk at start: ${full.error}`);
    // A turn of this run lives in memory meanwhile.
    const third = await newConversation(app, "We was late");
    assert.equal(await warning(app), NOT_SAVED);

    // Room again: the page's next try stores what it kept, and the warning goes.
    await rm(filler);
    await app.waitForPage(() => !document.getElementById("storage-warning"), {
      timeoutMs: 30_000,
      what: "the warning to go once the disk has room",
    });
    await closeApp(app);

    app = await startApp(t, home, service);
    await waitForListed(app, [first, second, third], "every conversation after the restart");
    assert.equal(await warning(app), null);
    const fourth = await newConversation(app, "He dont know");
    await closeApp(app);
    app = await startApp(t, home, service);
    await waitForListed(app, [first, second, third, fourth], "the new conversation after another restart");
  });

  test("a read-only data folder: the stored history is listed with the warning, and nothing is lost after a restart", TIMEOUT, async (t) => {
    const service = await practiceService(t);
    const home = await userWithToken(t);
    const folder = dataFolder(home);
    await mkdir(folder, { recursive: true });

    // A history stored as the page stores it (the full-disk test goes through the window).
    let app = await startApp(t, home, service);
    const [first, second] = ["older1", "older2"];
    const seeded = await app.invokeNative("store_write", { ops: storedHistory([first, second]) });
    assert.deepEqual(seeded, { ok: null });
    await closeApp(app);
    const stored = await storedKeys(path.join(folder, "store.sqlite3"));

    const writable = readOnly(t, folder);
    app = await startApp(t, home, service);
    await waitForListed(app, [first, second], "the stored conversations in a read-only folder");
    await app.waitForElement("#storage-warning", { timeoutMs: 15_000 });
    assert.equal(await warning(app), READ_ONLY);
    const locked = (await app.invokeNative("store_load", {})).ok;
    assert.equal(locked.writable, false);
    t.diagnostic(`read-only folder: ${locked.error}`);
    await newConversation(app, "We was late");
    // Deleting a stored conversation changes nothing on disk either.
    await app.click(`[data-testid="history-item"][data-id="${first}"] .history-delete-btn`);
    await app.click('[aria-label="Confirm delete"]');
    await app.waitForPage((id) => !document.querySelector(`[data-testid="history-item"][data-id="${id}"]`), {
      args: [first],
      what: "the deleted conversation to leave the sidebar",
    });
    assert.equal(await warning(app), READ_ONLY);
    await closeApp(app);
    assert.deepEqual(await storedKeys(path.join(folder, "store.sqlite3")), stored);

    writable();
    app = await startApp(t, home, service);
    await waitForListed(app, [first, second], "the stored conversations once the folder is writable");
    assert.equal(await warning(app), null);
  });

  test("a store with damaged pages: what reads is listed and the notice says where the damaged file was kept, byte for byte; a newer layout is read, never written", TIMEOUT, async (t) => {
    const service = await practiceService(t);
    const home = await userWithToken(t);
    const folder = dataFolder(home);
    const file = path.join(folder, "store.sqlite3");
    await mkdir(folder, { recursive: true });
    const ids = Array.from({ length: 40 }, (_, i) => `stored${i}`);
    let app = await startApp(t, home, service);
    assert.deepEqual(await app.invokeNative("store_write", { ops: storedHistory(ids, 1500) }), { ok: null });
    await closeApp(app);
    await damagePageWith(file, "marker-stored20|");
    const damaged = await readFile(file);

    app = await startApp(t, home, service);
    await app.waitForElement("#damaged-store-notice", { timeoutMs: 15_000 });
    const notice = await app.execute("return document.getElementById('damaged-store-notice').textContent;");
    const copy = /^⚠ Some of your history could not be read; a copy of the damaged file was kept in (.+)\.OK$/.exec(notice)?.[1];
    assert.ok(copy, notice);
    assert.equal(path.dirname(copy), folder);
    assert.ok((await readFile(copy)).equals(damaged), "the kept copy is the damaged file as it was");
    const kept = (await storedKeys(file)).keys.filter((key) => key.startsWith("quelvio.conv.stored")).map((key) => key.slice(13));
    assert.ok(!kept.includes("stored20"), "the damaged page's records are not made up");
    assert.ok(kept.length >= 30 && kept.length < ids.length, `${kept.length} records read back`);
    await waitForListed(app, kept, "every conversation that could be read");
    assert.equal(await warning(app), null);
    await closeApp(app);

    // The next start opens the new file as any other.
    app = await startApp(t, home, service);
    await waitForListed(app, kept, "the same conversations after a restart");
    assert.equal(await app.execute("return document.getElementById('damaged-store-notice');"), null);
    await closeApp(app);

    // A file of a later layout is shown and never written.
    execFileSync("/usr/bin/python3", ["-c", "import sqlite3, sys; db = sqlite3.connect(sys.argv[1]); db.execute('PRAGMA user_version = 99'); db.commit(); db.close()", file]);
    const newer = await readFile(file);
    app = await startApp(t, home, service);
    await waitForListed(app, kept, "the conversations of a newer layout");
    await app.waitForElement("#storage-warning", { timeoutMs: 15_000 });
    assert.equal(await warning(app), NEWER);
    await closeApp(app);
    assert.ok((await readFile(file)).equals(newer), "the newer file was not written");
  });

  test("an older version's profile: its history comes over from the web view's storage once and stays", TIMEOUT, async (t) => {
    const service = await practiceService(t);
    const home = await userWithToken(t);
    const folder = dataFolder(home);
    const record = (id, title, text, at) => ({
      id,
      title,
      createdAt: at,
      updatedAt: at,
      messages: [
        { id: `${id}u`, role: "user", content: text },
        { id: `${id}a`, role: "assistant", content: "Tell me more." },
      ],
      evaluations: {},
    });
    const conversations = [record("old1", "Market trip", "I goed to market", 1_700_000_000_000), record("old2", "Work", "I has a job", 1_700_000_100_000)];
    const items = {
      "quelvio.conv.index": JSON.stringify(conversations.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }))),
      ...Object.fromEntries(conversations.map((c) => [`quelvio.conv.${c.id}`, JSON.stringify(c)])),
      "quelvio.welcome.seen": "1",
      "quelvio.settings": JSON.stringify({ baseUrl: "https://example.invalid", token: "", vadPause: 2 }),
      "quelvio.auth.session": JSON.stringify({ accessToken: "old-secret", refreshToken: "r", user: {}, expiresAt: 1 }),
    };
    const script = path.join(home.path, "older-version.py");
    await writeFile(script, OLD_VERSION);
    const web = path.join(folder, "webview");
    const older = await home.run("/usr/bin/python3", [script, path.join(web, "data"), path.join(web, "cache"), JSON.stringify(items)], {
      timeoutMs: 90_000,
    });
    assert.match(older.stdout, /stored 6/, `the older version's page stored its data: ${older.stdout} ${older.stderr}`);
    await assert.rejects(stat(path.join(folder, "store.sqlite3")), { code: "ENOENT" });

    // A plain start sees the web view's storage (a WebDriver run does not) and imports it.
    const plain = await startPlain(t, home, { QUELVIO_SERVICE_URL: service.url });
    const file = path.join(folder, "store.sqlite3");
    const imported = await waitFor(
      async () => {
        const now = await storedKeys(file).catch(() => null);
        return now?.imported ? now : null;
      },
      { timeoutMs: 30_000, what: "the import into the native store" },
    );
    assert.equal(await closePlain(home, plain), true, "closing the window ends the application");
    for (const key of ["quelvio.conv.index", "quelvio.conv.old1", "quelvio.conv.old2", "quelvio.welcome.seen", "quelvio.settings"])
      assert.ok(imported.keys.includes(key), `${key} came over: ${imported.keys}`);
    assert.ok(!imported.keys.includes("quelvio.auth.session"), "a secret of the older version never enters the store");

    // WebDriver runs have no web view storage: what they list comes from the native store.
    for (const run of ["first", "second"]) {
      const app = await startApp(t, home, service);
      await waitForListed(app, ["old1", "old2"], `the imported history (${run} run)`);
      assert.equal(await app.execute("return document.getElementById('welcome-start') === null;"), true, "the welcome flag came over");
      const { ok: snapshot } = await app.invokeNative("store_load", {});
      assert.equal(snapshot.imported, true);
      assert.equal(JSON.parse(snapshot.entries["quelvio.settings"]).vadPause, 2);
      assert.equal(snapshot.entries["quelvio.auth.session"], undefined, "a secret of the older version never enters the store");
      await closeApp(app);
    }
  });
}
