// The review in the real web view over 1,000 stored conversations of 20 turns: the time
// from the real click on "Review (n)" until the frame that shows the session's first card,
// measured in the page with performance.now(). Printed, never compared. Run:
// scripts/e2e.sh bench/progress/review-webkit.bench.mjs (QUELVIO_BINARY as for the
// end-to-end tests). The node figures: bench/progress/run.sh review.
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
  document.addEventListener("click", (event) => {
    if (event.target.closest("#review-button")) times.click = performance.now();
  }, { capture: true, once: true });
  const observer = new MutationObserver(() => {
    if (document.querySelector("#dialog-review #review-session")) {
      times.inserted = performance.now() - times.click;
      // The frame callback runs right before the frame that shows the card is painted.
      requestAnimationFrame(() => (times.card = performance.now() - times.click));
      observer.disconnect();
    }
  });
  observer.observe(document.body, { childList: true, subtree: true });`;

test("review figures in the web view", { timeout: 600_000 }, async (t) => {
  const { app, characters } = await appWithStoredHistory(t);
  // The deck is brought up to date with the history when the page is idle after start.
  const started = Date.now();
  await app.waitForPage(() => !window.__benchBeforeReload && document.getElementById("review-button") !== null, {
    timeoutMs: 120_000,
    what: "the review button over the stored history",
  });
  const firstSync = Date.now() - started;
  const button = await app.text("#review-button");

  const runs = [];
  for (let i = 0; i < OPENINGS; i++) {
    await app.execute(watchOpening);
    await app.click("#review-button");
    await app.waitForPage(() => window.__benchTimes?.card !== undefined, { timeoutMs: 60_000, what: "the first card" });
    runs.push(await app.execute("return window.__benchTimes;"));
    await app.click("#dialog-review .modal-close");
    await app.waitForPage(() => !document.getElementById("dialog-review"), { what: "the dialog to close" });
    // Each opening brings the deck up to date when the page is next idle: let it finish.
    await sleep(3000);
  }
  const card = median(runs.map((run) => run.card));
  console.log(
    [
      `Review in the web view, ${CONVERSATIONS} conversations of ${TURNS} turns (${(characters / 1e6).toFixed(1)} M characters), ${button}, median of ${OPENINGS} openings:`,
      `  reload → the review button (the page's start and its idle sync): ${firstSync} ms`,
      `  click → the card in the page: ${figure(runs, "inserted")}`,
      `  click → the frame that shows the card: ${figure(runs, "card")} (${((card / GOAL_MS) * 100).toFixed(0)} % of the ${GOAL_MS} ms goal)`,
    ].join("\n"),
  );
});
