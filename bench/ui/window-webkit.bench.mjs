// The main window in the real web view: the time until a history of 1,000 stored
// conversations is on screen after a page load, and the time to open one stored
// conversation of 500 messages from it. Figures are printed, never compared.
// Run: scripts/e2e.sh bench/ui/window-webkit.bench.mjs (QUELVIO_BINARY as for the e2e tests).
// The jsdom figures with render counts: bench/ui/run.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launchApp, newHome, sleep } from "../../tests/e2e/harness/index.mjs";

const CONVERSATIONS = 1000;
const BIG_TURNS = 250;

// The stored data of a long-time learner, as the page stores it.
function seed(conversations, bigTurns) {
  const entries = {};
  const index = [];
  for (let i = 0; i < conversations; i++) {
    const id = `c${i}`;
    const turns = i === 0 ? bigTurns : 2;
    const messages = [];
    const evaluations = {};
    for (let k = 0; k < turns; k++) {
      messages.push({ id: `${id}u${k}`, role: "user", content: `I goes to the shop number ${k}` });
      messages.push({ id: `${id}a${k}`, role: "assistant", content: `That sounds nice. What did you buy there, ${k}?` });
      evaluations[`${id}u${k}`] = {
        original: `I goes to the shop number ${k}`,
        english: true,
        native_alternative: `I go to the shop number ${k}`,
        corrected: `I go to the shop number ${k}`,
        issues: [{ type: "grammar", severity: "high", span: "goes", suggestion: "go", explanation: "Agreement." }],
      };
    }
    const record = { id, title: `Conversation number ${i}`, createdAt: i, updatedAt: 1_700_000_000_000 + i, messages, evaluations };
    entries[`quelvio.conv.${id}`] = JSON.stringify(record);
    index.push({ id, title: record.title, createdAt: i, updatedAt: record.updatedAt });
  }
  entries["quelvio.conv.index"] = JSON.stringify(index);
  entries["quelvio.welcome.seen"] = "1";
  return Object.entries(entries).map(([key, value]) => ({ key, value }));
}

async function openAndTime(id) {
  const row = document.querySelector(`[data-testid=history-item][data-id="${id}"]`);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const start = performance.now();
  row.click();
  const script = performance.now() - start;
  await frame();
  const firstFrame = performance.now() - start;
  return { bubbles: document.querySelectorAll("[data-testid=bubble]").length, script, firstFrame };
}

// The native store's whole snapshot as the page loads it at start, five times.
async function timeStoreLoad() {
  const handler = window.webkit.messageHandlers.quelvio;
  const times = [];
  let bytes = 0;
  for (let i = 0; i < 5; i++) {
    const start = performance.now();
    const reply = await handler.postMessage("store_load\n{}");
    const answer = reply.startsWith('{"pending":') ? await window.__quelvioAnswers.wait(JSON.parse(reply).pending) : reply;
    JSON.parse(answer);
    times.push(performance.now() - start);
    bytes = answer.length;
  }
  return { times, bytes };
}

test("main window figures in the web view", { timeout: 300_000 }, async (t) => {
  const app = await launchApp({ home: await newHome({ t }), t });
  assert.deepEqual(await app.invokeNative("store_write", { ops: seed(CONVERSATIONS, BIG_TURNS) }), { ok: null });
  const shown = [];
  for (let run = 0; run < 3; run++) {
    await app.execute("location.reload();");
    let at = null;
    // Polled from outside, so each figure is an upper bound (one poll interval and round trip more).
    for (let i = 0; i < 600 && at === null; i++) {
      await sleep(20);
      at = await app
        .evaluate(
          (count) => (document.querySelectorAll("[data-testid=history-item]").length === count ? performance.now() : null),
          CONVERSATIONS,
        )
        .catch(() => null);
    }
    assert.notEqual(at, null, "the history never showed all conversations");
    shown.push(at);
  }
  const opened = await app.evaluate(openAndTime, "c0");
  assert.equal(opened.bubbles, BIG_TURNS * 2);
  const load = await app.evaluate(timeStoreLoad);
  console.log(
    [
      "Main window in the web view:",
      `  history of ${CONVERSATIONS} conversations on screen after a page load: ${shown.map((ms) => ms.toFixed(0)).join(", ")} ms since navigation start`,
      `  opening a conversation of ${BIG_TURNS * 2} messages from it: script ${opened.script.toFixed(0)} ms, first frame after ${opened.firstFrame.toFixed(0)} ms`,
      `  store_load of all of it (${(load.bytes / 1e6).toFixed(1)} MB of answer): ${load.times.map((ms) => ms.toFixed(0)).join(", ")} ms, answer to parsed object`,
    ].join("\n"),
  );
});
