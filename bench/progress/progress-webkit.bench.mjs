// The progress view in the real web view over 1,000 stored conversations of 20 turns:
// the time from the real click on "Progress" until the frame that shows the dialog, and
// until the frame that shows the report in it, measured in the page with performance.now(). Printed,
// never compared. Run: scripts/e2e.sh bench/progress/progress-webkit.bench.mjs
// (QUELVIO_BINARY as for the end-to-end tests). The node figures: bench/progress/run.sh.
//
// The history is written to the application's store before the page is loaded again
// (webkit-history.mjs), so the page starts with it as with any stored history.
import { test } from "node:test";
import assert from "node:assert/strict";
import { sleep } from "../../tests/e2e/harness/index.mjs";
import { CONVERSATIONS, TURNS } from "./history.mjs";
import { appWithStoredHistory, figure, median } from "./webkit-history.mjs";

const OPENINGS = 5;
const GOAL_MS = 100;

/** In the page: times of the next opening, from the moment the page sees the click. */
const watchOpening = `
  const times = (window.__benchTimes = {});
  // The frame callback runs right before the frame that shows the change is painted.
  const nextFrame = (name) => requestAnimationFrame(() => (times[name] = performance.now() - times.click));
  document.addEventListener("click", (event) => {
    if (event.target.closest("#progress-button")) times.click = performance.now();
  }, { capture: true, once: true });
  const observer = new MutationObserver(() => {
    if (times.inserted === undefined && document.getElementById("dialog-progress")) {
      times.inserted = performance.now() - times.click;
      nextFrame("dialog");
    }
    if (document.querySelector("#dialog-progress #skill-chart")) {
      times.script = performance.now() - times.click;
      nextFrame("report");
      observer.disconnect();
    }
  });
  observer.observe(document.body, { childList: true, subtree: true });`;

test("progress view figures in the web view", { timeout: 600_000 }, async (t) => {
  const { app, characters } = await appWithStoredHistory(t);
  await app.waitForPage(
    (count) => !window.__benchBeforeReload && document.querySelectorAll("[data-testid=history-item]").length === count,
    { timeoutMs: 60_000, what: "the page with the stored history", args: [CONVERSATIONS] },
  );

  const runs = [];
  for (let i = 0; i < OPENINGS; i++) {
    await app.execute(watchOpening);
    await app.click("#progress-button");
    await app.waitForPage(() => window.__benchTimes?.report !== undefined, { timeoutMs: 60_000, what: "the report" });
    runs.push(await app.execute("return window.__benchTimes;"));
    assert.match(await app.text("#progress-level"), /^[A-Za-z-]+ [ABC][12]$/);
    await app.click("#dialog-progress .modal-close");
    await app.waitForPage(() => !document.getElementById("dialog-progress"), { what: "the dialog to close" });
    await sleep(500);
  }
  const dialog = median(runs.map((run) => run.dialog));
  console.log(
    [
      `Progress view in the web view, ${CONVERSATIONS} conversations of ${TURNS} turns (${(characters / 1e6).toFixed(1)} M characters), median of ${OPENINGS} openings:`,
      `  click → dialog in the page: ${figure(runs, "inserted")}`,
      `  click → the frame that shows the dialog: ${figure(runs, "dialog")} (${((dialog / GOAL_MS) * 100).toFixed(0)} % of the ${GOAL_MS} ms goal)`,
      `  click → report in the page: ${figure(runs, "script")}`,
      `  click → the frame that shows the report: ${figure(runs, "report")}`,
    ].join("\n"),
  );
});
