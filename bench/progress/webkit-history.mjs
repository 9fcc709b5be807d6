// The long history in the real application, shared by the web view benchmarks: written to
// the application's store through store_write, then the page loaded again, so that it
// starts with the history as with any stored one.
import assert from "node:assert/strict";
import { launchApp, newHome } from "../../tests/e2e/harness/index.mjs";
import { startFakeService } from "../../tests/fixtures/fake-service.mjs";
import { CONVERSATIONS, TURNS, storedHistory } from "./history.mjs";

/** The store's entries of the history, in calls of 100 conversations. */
function storeCalls() {
  const records = storedHistory(CONVERSATIONS, TURNS);
  const index = records.map(({ id, title, createdAt, updatedAt }) => ({ id, title, createdAt, updatedAt }));
  const calls = [
    [
      { key: "quelvio.welcome.seen", value: "1" },
      { key: "quelvio.conv.index", value: JSON.stringify(index) },
    ],
  ];
  for (let i = 0; i < records.length; i += 100) {
    calls.push(records.slice(i, i + 100).map((record) => ({ key: `quelvio.conv.${record.id}`, value: JSON.stringify(record) })));
  }
  return calls;
}

/**
 * Starts the application, stores the history and has the page load again. Resolves to
 * `{ app, characters }` (the stored JSON's length) once the reload is asked for: wait for
 * the loaded page with `window.__benchBeforeReload` unset.
 */
export async function appWithStoredHistory(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  const app = await launchApp({ t, home: await newHome({ t }), env: { QUELVIO_SERVICE_URL: service.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 30_000 });
  let characters = 0;
  for (const ops of storeCalls()) {
    const answer = await app.invokeNative("store_write", { ops });
    assert.deepEqual(answer, { ok: null }, "the store takes the history");
    characters += ops.reduce((sum, op) => sum + op.value.length, 0);
  }
  await app.execute("window.__benchBeforeReload = true; setTimeout(() => location.reload(), 0);");
  return { app, characters };
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** The median of one timing over the runs, then each run's, in milliseconds. */
export const figure = (runs, name) =>
  `${median(runs.map((run) => run[name])).toFixed(0)} ms (${runs.map((run) => run[name].toFixed(0)).join(", ")})`;
