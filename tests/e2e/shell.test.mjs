// The shell on the real binary: window, embedded page, command bridge, external
// browser, deep links and what survives a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, renameSync } from "node:fs";
import { launchApp, newHome, runEnv, waitFor, sleep } from "./harness/index.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 180_000 };

const innerSize = (app) => app.execute("return [window.innerWidth, window.innerHeight];");

// Records every event the native side delivers, in front of whatever bridge the page
// has (now or later).
function recordDeliveries(app) {
  return app.execute(`
    window.__e2eDeliveries = [];
    let inner = window.__quelvioBridge;
    Object.defineProperty(window, "__quelvioBridge", {
      configurable: true,
      get() {
        return {
          deliver(event, payload) {
            window.__e2eDeliveries.push([event, JSON.parse(payload)]);
            inner?.deliver(event, payload);
          },
        };
      },
      set(value) { inner = value; },
    });
  `);
}

test("the window opens at 1100 × 720 and cannot be made smaller than 820 × 560", TIMEOUT, async (t) => {
  const app = await launchApp({ t });
  assert.deepEqual(await innerSize(app), [1100, 720]);
  const opened = await app.windowGeometry();
  assert.ok(opened.width >= 1100 && opened.height >= 720, `window ${JSON.stringify(opened)}`);
  const png = readFileSync(await app.screenshot("shell-start.png"));
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [opened.width, opened.height], "screenshot size");

  // Growing works, so the limit below is the window's own and not a stuck size.
  await app.resize(1300, 900);
  await waitFor(async () => (await innerSize(app)).join() === "1300,900", { what: "the view to grow to 1300 × 900" });

  const shrunk = await app.resize(500, 300);
  await sleep(300);
  const [width, height] = await innerSize(app);
  assert.deepEqual([width, height], [820, 560], "the web view keeps the minimum size");
  assert.ok(shrunk.width >= 820 && shrunk.height >= 560, `the window shrank to ${shrunk.width} × ${shrunk.height}`);
});

test("the start page and its assets come from the binary, with no page files on disk and no service", TIMEOUT, async (t) => {
  const dist = runEnv.uiDist;
  const away = `${dist}.moved-by-e2e`;
  if (existsSync(away) && !existsSync(dist)) renameSync(away, dist); // left over from an interrupted run
  const restore = () => {
    if (existsSync(away) && !existsSync(dist)) renameSync(away, dist);
  };
  if (existsSync(dist)) {
    renameSync(dist, away);
    process.once("exit", restore);
  }
  t.after(restore);

  // Nothing at start-up may wait for the network: the service's port is closed.
  const offline = await startFakeService();
  await offline.stop();
  const app = await launchApp({ t, env: { QUELVIO_SERVICE_URL: offline.url } });
  const page = await app.waitForPage(() => document.title === "Quelvio" && document.querySelector("#root")?.children.length > 0 && document.title, { timeoutMs: 20_000, what: "the page to render" });
  assert.equal(page, "Quelvio");

  const served = await app.evaluate(async () => {
    const assets = [...[...document.querySelectorAll("script[src]")].map((s) => s.src), ...[...document.querySelectorAll("link[rel=stylesheet]")].map((l) => l.href)];
    const answers = [];
    for (const url of assets) {
      const response = await fetch(url);
      answers.push({ url, status: response.status, size: (await response.text()).length });
    }
    const missing = await fetch("/no/such/file.js");
    return { origin: location.origin, assets: answers, missing: { status: missing.status, body: await missing.text() } };
  });
  assert.ok(served.assets.length >= 1, `the page script expected: ${JSON.stringify(served.assets)}`);
  for (const asset of served.assets) {
    assert.ok(asset.url.startsWith(served.origin), asset.url);
    assert.equal(asset.status, 200, asset.url);
    assert.ok(asset.size > 0, asset.url);
  }
  assert.equal(served.missing.status, 200);
  assert.match(served.missing.body, /<div id="root">/, "a path that is not embedded gets the start page");
});

test("the bridge answers a registered command and rejects bad calls with plain texts", TIMEOUT, async (t) => {
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({ t, env: { QUELVIO_SERVICE_URL: service.url } });

  assert.deepEqual(await app.invokeNative("app_config", {}), {
    ok: { name: "Quelvio", version: "0.1.0", identifier: "com.quelvio.app", serviceUrl: service.url },
  });

  // [message text, a word the error must name]
  const rejected = [
    ["no_such_command\n{}", "no_such_command"],
    ['credential_get\n{"key":5}', "key"],
    ["credential_get\n{}", "key"],
    ['credential_set\n{"key":"quelvio.auth.token"}', "value"],
    ['open_url\n{"url":["https://example.com"]}', "url"],
    ['transcribe\n{"samples":[0.5,"x"]}', "samples"],
    ['transcribe\n{"samples":"0.5"}', "samples"],
    ["transcribe\n{}", "samples"],
    ["app_config\n{not json", ""],
    ["app_config", ""],
    ["", ""],
  ];
  for (const [message, named] of rejected) {
    const answer = await app.postRaw(message);
    assert.deepEqual(Object.keys(answer), ["error"], `${JSON.stringify(message)} → ${JSON.stringify(answer)}`);
    assert.equal(typeof answer.error, "string");
    assert.ok(answer.error.length > 0);
    assert.ok(answer.error.includes(named), `${JSON.stringify(message)}: "${answer.error}" should name ${named}`);
  }
  // A rejected call leaves the bridge working.
  assert.equal((await app.invokeNative("app_config", {})).ok.name, "Quelvio");
});

test("web and mail URLs open in the default browser; other schemes are refused", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const app = await launchApp({ home, t });
  const cases = [
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["quelvio://auth/callback?ticket=x", false],
    ["/relative/path", false],
    ["https://example.com/auth/google/start?x=1&y=2", true],
    ["mailto:learner@example.com", true],
  ];
  for (const [url, allowed] of cases) {
    const answer = await app.invokeNative("open_url", { url });
    if (allowed) assert.deepEqual(answer, { ok: null }, url);
    else assert.equal(typeof answer.error, "string", `${url} → ${JSON.stringify(answer)}`);
  }
  const expected = cases.filter(([, allowed]) => allowed).map(([url]) => url);
  await waitFor(async () => (await home.openedUrls()).length >= expected.length, {
    what: "the default browser to be started",
  });
  await sleep(500); // a refused URL, had it been launched, would have arrived by now
  assert.deepEqual((await home.openedUrls()).sort(), [...expected].sort());
});

test("a second start with a deep link reaches the page of the running instance", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const app = await launchApp({ home, t });
  await recordDeliveries(app);

  const openings = [["quelvio://auth/callback?ticket=x"], ["quelvio://settings", "quelvio://auth/callback?ticket=second"]];
  for (const [index, urls] of openings.entries()) {
    const second = await home.run(runEnv.binary, urls, { timeoutMs: 15_000 });
    assert.equal(second.code, 0, `second start: ${second.stderr}`);
    await app.waitForPage((n) => window.__e2eDeliveries.length > n, { args: [index], what: "the deep-link delivery" });
  }
  assert.deepEqual(
    await app.execute("return window.__e2eDeliveries;"),
    openings.map((urls) => ["deep-link", urls]),
  );
  assert.deepEqual(await app.invokeNative("current_deep_links", {}), { ok: openings.at(-1) });
  assert.ok(app.running(), "the first instance keeps running");
});

test("closing the window ends the app; a stored credential survives the restart, in the keyring only", TIMEOUT, async (t) => {
  const home = await newHome({ t });
  const key = "quelvio.auth.token";
  const secret = "tok-e2e-5f1c";

  let app = await launchApp({ home, t });
  assert.deepEqual(await app.invokeNative("credential_get", { key }), { ok: null });
  assert.deepEqual(await app.invokeNative("credential_set", { key, value: secret }), { ok: null });
  assert.equal(await home.secretLookup({ key }), secret);
  const stored = await app.execute("return Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\\n');");
  assert.ok(!stored.includes(secret), "the credential must not be in the page's storage");

  await app.key("ctrl+w");
  assert.equal(await app.waitForExit(10_000), true, "closing the window ends the application");
  await app.close();

  app = await launchApp({ home, t });
  assert.deepEqual(await app.invokeNative("credential_get", { key }), { ok: secret });
  assert.deepEqual(await app.invokeNative("credential_remove", { key }), { ok: null });
  assert.deepEqual(await app.invokeNative("credential_get", { key }), { ok: null });
  assert.equal(await home.secretLookup({ key }), null);
});

test("the window takes real pointer and keyboard input", TIMEOUT, async (t) => {
  const app = await launchApp({ t });
  await app.execute(`
    const place = (el, top, left) => Object.assign(el.style, {
      position: "fixed", top: top + "px", left: left + "px", width: "180px", height: "32px", zIndex: 2147483647,
    });
    const field = document.createElement("input");
    field.id = "e2e-field";
    place(field, 40, 300);
    const button = document.createElement("button");
    button.id = "e2e-button";
    button.textContent = "press";
    place(button, 600, 900);
    window.__e2eClicks = [];
    button.addEventListener("click", (e) => window.__e2eClicks.push([e.isTrusted, e.clientX, e.clientY]));
    document.body.append(field, button);
  `);
  await app.click("#e2e-button");
  const [[trusted, x, y]] = await app.waitForPage(() => window.__e2eClicks.length > 0 && window.__e2eClicks, {
    what: "the click",
  });
  assert.equal(trusted, true);
  assert.ok(Math.abs(x - 990) <= 2 && Math.abs(y - 616) <= 2, `clicked at ${x}, ${y}`);

  // Input reaches the page a little after xdotool returns: wait for the value, never read it once.
  const fieldValue = (expected) =>
    app
      .waitForPage((want) => document.getElementById("e2e-field").value === want, { args: [expected], what: expected })
      .catch(async (error) => {
        const actual = await app.execute("return document.getElementById('e2e-field').value;");
        throw new Error(`${error.message}; the field holds ${JSON.stringify(actual)}`);
      });
  await app.click("#e2e-field");
  await app.type("Hello, world!");
  await app.key("BackSpace");
  await fieldValue("Hello, world");
  await app.key("ctrl+a");
  await app.type("x");
  await fieldValue("x");
});
