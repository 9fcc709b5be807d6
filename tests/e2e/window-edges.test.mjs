// Layout facts only the real web view can show: the composer's hint on one line at the
// smallest window, the skill chart's labels clear of its outline, the Data buttons in one
// row, the settings' controls ending at one right edge, the settings head staying put
// while the dialog scrolls; and Settings while the built-in online origin is only a
// placeholder: the online choice says it is not set up, takes an address, and keeps it
// across a restart. Screenshots in light and dark, at 1280 × 800 and 820 × 560.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launchApp, newHome, sleep } from "./harness/index.mjs";
import { capture } from "./harness/plain.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 300_000 };
const SIZES = [
  [1280, 800],
  [820, 560],
];

async function fakeService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  return service;
}

async function waitForWindow(app) {
  await app.waitForElement("#composer-input", { timeoutMs: 20_000 });
}

// ---- A stored history whose language map has a 0 % day and full scores at the sides ----

const DAY_1 = Date.UTC(2026, 2, 1, 9, 0);
const DAY_2 = Date.UTC(2026, 2, 2, 9, 0);

function record(id, createdAt, texts, issues) {
  const messages = texts.flatMap((text, i) => [
    { id: `${id}u${i}`, role: "user", content: text },
    { id: `${id}a${i}`, role: "assistant", content: "I see." },
  ]);
  const evaluations = Object.fromEntries(texts.map((text, i) => [`${id}u${i}`, { original: text, english: true, native_alternative: "", corrected: text, issues: i === 0 ? issues : [] }]));
  return { id, title: id, createdAt, updatedAt: createdAt, messages, evaluations };
}

function historyEntries() {
  const grammar = (span) => ({ type: "grammar", severity: "high", span, suggestion: "go", explanation: "Agreement." });
  // Day one: one turn with an issue for each turn of the day, so 0 % accurate.
  const conversations = [record("one", DAY_1, ["I goes home"], [grammar("goes")]), record("two", DAY_2, ["We walked to the park", "The weather was lovely", "Then we had lunch"], [])];
  const entries = {
    "quelvio.welcome.seen": "1",
    "quelvio.conv.index": JSON.stringify(conversations.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }))),
  };
  for (const conversation of conversations) entries[`quelvio.conv.${conversation.id}`] = JSON.stringify(conversation);
  return Object.entries(entries).map(([key, value]) => ({ key, value }));
}

async function seed(app) {
  assert.deepEqual(await app.invokeNative("store_write", { ops: historyEntries() }), { ok: null });
  await app.execute("window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0);");
  await app.waitForPage(() => !window.__e2eBeforeReload && document.getElementById("composer-input") !== null, {
    timeoutMs: 30_000,
    what: "the reloaded page",
  });
}

/** Whether the composer's empty text area shows its hint on one line: nothing drawn below the first line. */
async function hintOnOneLine(app) {
  const box = await app.execute(`
    const area = document.getElementById("composer-input");
    const r = area.getBoundingClientRect();
    const style = getComputedStyle(area);
    const top = parseFloat(style.borderTopWidth) + parseFloat(style.paddingTop);
    // Clear of the rounded corners at either end.
    return { x: Math.round(r.left) + 12, width: Math.round(r.width) - 24, below: Math.ceil(r.top + top + parseFloat(style.lineHeight)) + 1,
      bottom: Math.floor(r.bottom - parseFloat(style.borderBottomWidth)) - 1, value: area.value, placeholder: area.placeholder };`);
  assert.equal(box.value, "", "the composer is empty");
  assert.ok(box.bottom > box.below, `a band under the first line: ${JSON.stringify(box)}`);
  const height = box.bottom - box.below;
  const band = await capture(app.home, app.window, { x: box.x, y: box.below, width: box.width, height });
  // Every pixel as the first (a capture may hold 8 or 16 bits a channel).
  const size = band.length / (box.width * height);
  for (let i = size; i < band.length; i += size) if (band.compare(band, 0, size, i, i + size) !== 0) return false;
  return true;
}

/** The chart's labels (boxes on screen) that an outline or spoke of the chart runs through. */
const labelsOverLines = (app) =>
  app.execute(`
    const chart = document.getElementById("skill-chart");
    const matrix = chart.getScreenCTM();
    const toScreen = (x, y) => new DOMPoint(x, y).matrixTransform(matrix);
    const segments = [];
    for (const polygon of chart.querySelectorAll("polygon.chart-grid")) {
      const points = [...polygon.points].map((p) => toScreen(p.x, p.y));
      points.forEach((p, i) => segments.push([p, points[(i + 1) % points.length]]));
    }
    for (const line of chart.querySelectorAll("line.chart-grid")) {
      segments.push([toScreen(line.x1.baseVal.value, line.y1.baseVal.value), toScreen(line.x2.baseVal.value, line.y2.baseVal.value)]);
    }
    const crossed = [];
    for (const text of chart.querySelectorAll(".chart-label text")) {
      const r = text.getBoundingClientRect();
      const inside = (p) => p.x > r.left + 0.5 && p.x < r.right - 0.5 && p.y > r.top + 0.5 && p.y < r.bottom - 0.5;
      const hit = segments.some(([a, b]) => {
        for (let k = 0; k <= 200; k++) if (inside({ x: a.x + ((b.x - a.x) * k) / 200, y: a.y + ((b.y - a.y) * k) / 200 })) return true;
        return false;
      });
      if (hit) crossed.push(text.textContent);
    }
    return crossed;`);

test("the composer's hint, the skill chart's labels and the 0 % day, at both sizes", TIMEOUT, async (t) => {
  const service = await fakeService(t);
  const home = await newHome({ t });
  await home.secretStore("quelvio.auth.token", "tok-edges");
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: service.url } });
  await waitForWindow(app);
  await seed(app);
  for (const [width, height] of SIZES) {
    await app.resize(width, height);
    await sleep(300);
    assert.ok(await hintOnOneLine(app), `the composer's hint is on one line at ${width} × ${height}`);
    await app.screenshot(`edges-composer-${width}x${height}.png`);
  }
  // The check sees a hint that wraps: allowed to wrap, it shows below the first line.
  await app.execute(`const s = document.createElement("style"); s.id = "e2e-wrap";
    s.textContent = ".composer-input::placeholder, .composer-input:placeholder-shown { white-space: pre-wrap !important; }";
    document.head.append(s);`);
  await sleep(300);
  assert.equal(await hintOnOneLine(app), false, "a wrapping hint is seen at 820 × 560");
  await app.execute(`document.getElementById("e2e-wrap").remove();`);

  await app.resize(1280, 800);
  await app.click("#progress-button");
  await app.waitForElement("#dialog-progress #skill-chart");
  const labels = await app.execute(`return [...document.querySelectorAll("#skill-chart .chart-label")].map((g) => g.textContent);`);
  assert.ok(labels.includes("100%Pronunciation"), `Pronunciation at 100 %: ${labels}`);
  assert.deepEqual(await labelsOverLines(app), [], "no label lies on the chart's lines");
  // The check sees a label on a line: centred, as they were, Pronunciation lies on the outline.
  await app.execute(`for (const text of document.querySelectorAll("#skill-chart .chart-label text")) text.setAttribute("text-anchor", "middle");`);
  assert.ok((await labelsOverLines(app)).includes("Pronunciation"), "a centred Pronunciation is seen on the outline");
  await app.click("#dialog-progress .modal-close");
  await app.waitForPage(() => !document.getElementById("dialog-progress"), { what: "the map to close" });
  await app.click("#progress-button");
  await app.waitForElement("#dialog-progress #skill-chart");

  const days = await app.execute(`
    return [...document.querySelectorAll("#dialog-progress .trend-day")].map((day) => {
      const column = day.querySelector(".trend-bars");
      return { name: column.getAttribute("aria-label"), focusable: column.tabIndex === 0,
        track: Math.round(day.querySelector(".trend-track").getBoundingClientRect().height),
        bar: Math.round(day.querySelector(".trend-bar").getBoundingClientRect().height),
        value: day.querySelector(".trend-value").textContent };
    });`);
  assert.deepEqual(
    days.map(({ focusable, track, bar, value }) => ({ focusable, track, bar, value })),
    [
      { focusable: true, track: 96, bar: 2, value: "0%" },
      { focusable: true, track: 96, bar: 96, value: "100%" },
    ],
  );
  assert.match(days[0].name, /01.*Mar|Mar.*01/);
  assert.match(days[0].name, /: 0% accurate · 1 turns$/);
  await app.screenshot("edges-language-map-1280x800.png");
});

/** Rectangles of the settings' controls, and whether the Data buttons share a row. */
const settingsLayout = (app) =>
  app.execute(`
    const right = (id) => Math.round(document.getElementById(id).getBoundingClientRect().right);
    const buttons = ["data-delete-data", "data-delete-models", "data-download"].map((id) => document.getElementById(id).getBoundingClientRect());
    const card = document.getElementById("dialog-settings").getBoundingClientRect();
    return {
      rights: ["settings-difficulty", "settings-accent", "settings-pause", "settings-partner"].map(right),
      oneRow: buttons.every((b) => Math.abs(b.top - buttons[0].top) < 1),
      inCard: buttons.every((b) => b.left >= card.left && b.right <= card.right),
    };`);

/** Scrolls the settings card to its end; whether its title and close button are still on top there. */
const headAfterScroll = (app) =>
  app.execute(`
    const card = document.getElementById("dialog-settings");
    card.scrollTop = card.scrollHeight;
    const title = card.querySelector(".modal-title").getBoundingClientRect();
    const close = card.querySelector(".modal-close");
    const c = close.getBoundingClientRect();
    const box = card.getBoundingClientRect();
    const hitTitle = document.elementFromPoint(title.left + 5, title.top + title.height / 2);
    return {
      scrolled: card.scrollTop > 0,
      titleShown: title.top >= box.top && title.bottom <= box.bottom && card.querySelector(".modal-title").contains(hitTitle),
      closeShown: close.contains(document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2)),
    };`);

/** Chooses the online service in the settings as a change of the drop-down does. */
const chooseOnline = (app) =>
  app.execute(`
    const select = document.getElementById("settings-partner");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "online");
    select.dispatchEvent(new Event("change", { bubbles: true }));`);

const partnerOptions = (app) => app.execute(`return [...document.getElementById("settings-partner").options].map((o) => o.textContent);`);

for (const appearance of ["light", "dark"]) {
  test(`Settings with the placeholder online origin, ${appearance}: not set up, an address, kept across a restart`, TIMEOUT, async (t) => {
    const service = await fakeService(t);
    const home = await newHome({ t, appearance });
    // No QUELVIO_SERVICE_URL: the built-in origin, which is the placeholder.
    let app = await launchApp({ t, home });
    await waitForWindow(app);
    await app.click("#settings-button");
    await app.waitForElement("#dialog-settings #settings-partner");
    assert.deepEqual(await partnerOptions(app), ["On this computer (private)", "Online practice service (not set up)"]);

    await chooseOnline(app);
    await app.waitForElement("#settings-service-address");
    assert.equal(await app.text("#settings-partner-hint"), "Enter the address of an online practice service to practise online.");
    for (const [width, height] of SIZES) {
      await app.resize(width, height);
      await sleep(300);
      const layout = await settingsLayout(app);
      assert.equal(new Set(layout.rights).size, 1, `one right edge at ${width} × ${height}: ${layout.rights}`);
      assert.ok(layout.oneRow && layout.inCard, `the Data buttons in one row at ${width} × ${height}`);
      await app.execute(`document.getElementById("dialog-settings").scrollTop = 0;`);
      await app.screenshot(`settings-placeholder-${appearance}-${width}x${height}.png`);
    }
    // The welcome screen overflows its place at 820 × 560; its scroll bar must not show over the dialog.
    const overflow = () => app.execute(`const w = document.getElementById("welcome"); return [w.scrollHeight > w.clientHeight, getComputedStyle(w).overflowY];`);
    assert.deepEqual(await overflow(), [true, "hidden"], "the welcome screen does not scroll under the dialog");
    const head = await headAfterScroll(app);
    assert.deepEqual(head, { scrolled: true, titleShown: true, closeShown: true }, "the head stays while the card scrolls at 820 × 560");
    await app.screenshot(`settings-scrolled-${appearance}-820x560.png`);
    await app.execute(`document.getElementById("dialog-settings").scrollTop = 0;`);

    // A plain http address of another machine is refused; the fake service's loopback one is used.
    await app.click("#settings-service-address");
    await app.type("http://practice.example.org");
    await app.key("Return");
    await app.waitForPage(() => document.getElementById("settings-service-address-status")?.textContent.startsWith("Use an https://"), {
      what: "the refusal",
    });
    await app.execute(`
      const field = document.getElementById("settings-service-address");
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(field, "");
      field.dispatchEvent(new Event("input", { bubbles: true }));`);
    const before = service.calls("/health").length;
    await app.click("#settings-service-address");
    await app.type(service.url);
    await app.key("Return");
    const host = new URL(service.url).host;
    await app.waitForPage((want) => document.getElementById("settings-partner").options[1].textContent === want, { args: [host], what: "the address in use" });
    await service.waitForCall("/health", { after: before });
    assert.equal(await app.text("#settings-partner-hint"), "Runs online; sending needs a sign-in.");
    await app.screenshot(`settings-address-${appearance}-820x560.png`);

    await app.click("#dialog-settings .modal-close");
    await app.waitForPage(() => !document.getElementById("dialog-settings"), { what: "the dialog to close" });
    assert.deepEqual(await overflow(), [true, "auto"], "the welcome screen scrolls again");

    // Kept: after a restart the online choice goes to the learner's address at once.
    await app.close();
    const calls = service.calls("/health").length;
    app = await launchApp({ t, home });
    await waitForWindow(app);
    await service.waitForCall("/health", { after: calls });
    await app.click("#settings-button");
    await app.waitForElement("#dialog-settings #settings-partner");
    assert.deepEqual(await partnerOptions(app), ["On this computer (private)", host]);
    assert.equal(await app.execute(`return document.getElementById("settings-partner").value;`), "online");
    await app.resize(1280, 800);
    await sleep(300);
    await app.screenshot(`settings-address-${appearance}-1280x800.png`);
  });
}
