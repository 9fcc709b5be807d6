// Sign-in on the real application: a provider in the default browser and the ticket
// back through a deep link into the running instance, the manual access token when no
// provider is offered, and deep links that must change nothing or that sign-ins started
// elsewhere sent.
import { createHash } from "node:crypto";
import { test } from "node:test";
import assert from "node:assert/strict";
import { launchApp, newHome, runEnv, sleep, waitFor } from "./harness/index.mjs";
import { startFakeService } from "../fixtures/fake-service.mjs";

const TIMEOUT = { timeout: 180_000 };
const SESSION_KEY = "quelvio.auth.session";
const TOKEN_KEY = "quelvio.auth.token";

async function service(t, health) {
  const fake = await startFakeService();
  t.after(() => fake.stop());
  if (health) fake.respond("/health", { json: { status: "ok", ...health } });
  return fake;
}

async function startApp(t, home, fake) {
  const app = await launchApp({ t, home, env: { QUELVIO_SERVICE_URL: fake.url } });
  await app.waitForElement("#composer-input", { timeoutMs: 15_000 });
  // Providers are drawn from the health check's answer: wait for it to be in.
  await fake.waitForCall("/health");
  return app;
}

async function typeTurn(app, text) {
  await app.click("#composer-input");
  await app.key("ctrl+a");
  await app.type(text);
  await app.waitForPage((want) => document.getElementById("composer-input").value === want, {
    args: [text],
    timeoutMs: 20_000 + text.length * 500,
    what: `"${text}" in the composer`,
  });
  await app.key("Return");
}

/**
 * The start URL carries the S256 challenge of the verifier the exchange then sends: the
 * page's proof that the ticket comes back to the sign-in it started.
 */
function assertProvenStart(startUrl, expectedStart, exchangeBody) {
  const url = new URL(startUrl);
  assert.equal(url.origin + url.pathname, expectedStart);
  assert.equal(url.searchParams.get("code_challenge_method"), "S256");
  assert.match(exchangeBody.codeVerifier, /^[A-Za-z0-9_-]{43}$/);
  const challenge = createHash("sha256").update(exchangeBody.codeVerifier).digest("base64url");
  assert.equal(url.searchParams.get("code_challenge"), challenge);
}

const NOT_STARTED_HERE = "This sign-in link was not started here. Start the sign-in again.";

const errorText = (app) => app.waitForPage(() => document.getElementById("signin-error")?.textContent, { what: "the sign-in error" });

const dialogOpen = (app) => app.execute("return document.getElementById('dialog-signin') !== null;");

async function openDialog(app) {
  await app.click("#signin-button");
  await app.waitForElement("#dialog-signin");
}

async function closeDialog(app) {
  await app.click("#dialog-signin .modal-close");
  await app.waitForPage(() => !document.getElementById("dialog-signin"), { what: "the dialog to close" });
}

const signedInText = (app) =>
  app.waitForPage(() => document.getElementById("signin-signed-in")?.querySelector("span")?.textContent, {
    timeoutMs: 15_000,
    what: "the signed-in view",
  });

test("a provider sign-in comes back through the deep link, is kept across a restart and ends with Sign out", TIMEOUT, async (t) => {
  const fake = await service(t);
  fake.addTicket("tkt-google-1", {
    accessToken: "acc-7Qx",
    refreshToken: "ref-7Qx",
    user: { email: "ana@example.com" },
  });
  const home = await newHome({ t });
  let app = await startApp(t, home, fake);

  await openDialog(app);
  const buttons = await app.waitForPage(() => [...document.querySelectorAll("#dialog-signin .provider-btn")].map((b) => b.textContent), { what: "the provider buttons" });
  assert.deepEqual(buttons, ["Sign in with Apple", "Sign in with Yandex", "Sign in with Google"]);
  assert.equal(await app.text("#dialog-signin .provider-list .hint"), "Sign in with Apple, Yandex, or Google.");

  // The browser, once the learner is done there, sends them back with a ticket.
  await home.answerNextBrowserOpen(runEnv.binary, "quelvio://auth/callback?ticket=tkt-google-1");
  await app.click('#dialog-signin [data-provider="google"]');
  assert.equal(await signedInText(app), "Signed in as ana@example.com");
  assert.equal(await app.text("#signin-signed-in b"), "ana@example.com");
  const opened = await home.openedUrls();
  assert.equal(opened.length, 1);
  const exchanges = fake.calls("/auth/exchange");
  assert.equal(exchanges.length, 1);
  assertProvenStart(opened[0], `${fake.url}/auth/google/start`, exchanges[0].body);
  assert.equal(exchanges[0].body.ticket, "tkt-google-1");
  assert.equal(JSON.parse(await home.secretLookup({ key: SESSION_KEY })).accessToken, "acc-7Qx");

  await closeDialog(app);
  await typeTurn(app, "Hi there");
  const chat = await fake.waitForCall("/chat");
  assert.equal(chat.headers.authorization, "Bearer acc-7Qx");
  assert.equal((await fake.waitForCall("/evaluate")).headers.authorization, "Bearer acc-7Qx");

  await app.close();
  app = await startApp(t, home, fake);
  await openDialog(app);
  assert.equal(await signedInText(app), "Signed in as ana@example.com");

  await app.click("#signin-signout");
  await app.waitForElement('#dialog-signin [data-provider="google"]');
  const [logout] = fake.calls("/auth/logout");
  assert.deepEqual(logout?.body, { refreshToken: "ref-7Qx" });
  assert.equal(await home.secretLookup({ key: SESSION_KEY }), null);
  assert.equal(await home.secretLookup({ key: TOKEN_KEY }), null);

  await closeDialog(app);
  const chats = fake.calls("/chat").length;
  await typeTurn(app, "Hello again");
  await app.waitForElement("#dialog-signin");
  assert.equal(await app.execute("return document.getElementById('composer-input').value;"), "Hello again");
  assert.equal(fake.calls("/chat").length, chats, "nothing is sent after signing out");
  assert.equal(fake.calls("/auth/exchange").length, 1);
});

test("with no provider offered, the access token field takes the focus and its token is sent trimmed", TIMEOUT, async (t) => {
  const fake = await service(t, { appleAuth: false, googleAuth: false, yandexAuth: false });
  const home = await newHome({ t });
  let app = await startApp(t, home, fake);

  await typeTurn(app, "Hello");
  await app.waitForElement("#dialog-signin");
  await app.waitForPage(() => document.activeElement?.id === "signin-token", { what: "the focus in the token field" });
  const field = await app.execute(`
    const label = document.querySelector('label[for="signin-token"]');
    return {
      type: document.activeElement.type,
      label: label.textContent,
      needs: label.classList.contains("needs"),
      missing: document.querySelector(".token-missing")?.textContent ?? null,
      providers: document.querySelectorAll("#dialog-signin .provider-btn").length,
    };
  `);
  assert.deepEqual(field, {
    type: "password",
    label: "Access token",
    needs: true,
    missing: "Sign in to start practicing.",
    providers: 0,
  });

  // The focus is already in the field: type into it as it is.
  await app.type("  tok-manual-42  ");
  await app.waitForPage(() => document.getElementById("signin-token").value === "  tok-manual-42  ", {
    timeoutMs: 30_000,
    what: "the typed token",
  });
  await app.waitForPage(() => !document.querySelector(".token-missing"), { what: "the token to count" });
  await closeDialog(app);

  await app.click("#composer-input");
  await app.key("Return");
  const chat = await fake.waitForCall("/chat");
  assert.equal(chat.headers.authorization, "Bearer tok-manual-42");
  assert.equal((await fake.waitForCall("/evaluate")).headers.authorization, "Bearer tok-manual-42");

  await app.close();
  app = await startApp(t, home, fake);
  await typeTurn(app, "Hi");
  const next = await fake.waitForCall("/chat", { after: 1 });
  assert.equal(next.headers.authorization, "Bearer tok-manual-42");
  assert.equal(await dialogOpen(app), false);
});

// Records every deep link the native side delivers, in front of the page's own bridge.
const recordDeepLinks = (app) =>
  app.execute(`
    window.__e2eLinks = [];
    const inner = window.__quelvioBridge;
    window.__quelvioBridge = {
      deliver(event, payload) {
        if (event === "deep-link") window.__e2eLinks.push(JSON.parse(payload));
        return inner.deliver(event, payload);
      },
    };
  `);

async function openLink(app, home, url) {
  const before = await app.execute("return window.__e2eLinks.length;");
  const second = await home.run(runEnv.binary, [url], { timeoutMs: 15_000 });
  assert.equal(second.code, 0, `second start: ${second.stderr}`);
  await app.waitForPage((n) => window.__e2eLinks.length > n, { args: [before], what: `the delivery of ${url}` });
}

test("links opened while the dialog is closed, or with another host, change nothing; a sign-in link takes only the sign-in started here", TIMEOUT, async (t) => {
  const fake = await service(t);
  for (const ticket of ["tkt-closed", "tkt-settings", "tkt-open", "tkt-mine"]) fake.addTicket(ticket);
  const home = await newHome({ t });
  const app = await startApp(t, home, fake);
  await recordDeepLinks(app);

  await openLink(app, home, "quelvio://auth/callback?ticket=tkt-closed");
  await openDialog(app);
  await app.waitForElement('#dialog-signin [data-provider="google"]');
  await openLink(app, home, "quelvio://settings/callback?ticket=tkt-settings");
  await openLink(app, home, "quelvio://settings");
  // Give a wrongly handled link time to show, then check nothing came of any of them.
  await sleep(500);
  assert.equal(fake.calls("/auth/exchange").length, 0);
  const shown = await app.execute(`
    const d = document.getElementById("dialog-signin");
    return {
      waiting: d.querySelector("#signin-waiting") !== null,
      error: d.querySelector("#signin-error") !== null,
      signedIn: d.querySelector("#signin-signed-in") !== null,
      providers: d.querySelectorAll(".provider-btn").length,
    };
  `);
  assert.deepEqual(shown, { waiting: false, error: false, signedIn: false, providers: 3 });
  assert.equal(await home.secretLookup({ key: SESSION_KEY }), null);

  // The dialog does listen, but a sign-in link that no sign-in started here asked for is
  // someone else's sign-in: it is refused, and the dialog says so.
  await openLink(app, home, "quelvio://auth/callback?ticket=tkt-open");
  assert.equal(await errorText(app), NOT_STARTED_HERE);
  assert.equal(fake.calls("/auth/exchange").length, 0);
  assert.equal(await home.secretLookup({ key: SESSION_KEY }), null);

  // With a sign-in of its own pending, a ticket bound to another application's sign-in is
  // refused by the service and shows the same text; the learner's own then signs in.
  await closeDialog(app);
  await openDialog(app);
  await app.click('#dialog-signin [data-provider="google"]');
  await waitFor(async () => (await home.openedUrls()).length === 1, { what: "the sign-in page in the browser" });
  fake.queue("/auth/exchange", {
    status: 400,
    json: { error: "invalid_verifier", reason: "the ticket belongs to a sign-in that another application started" },
  });
  await openLink(app, home, "quelvio://auth/callback?ticket=tkt-sender");
  assert.equal(await errorText(app), NOT_STARTED_HERE);
  await closeDialog(app);
  await openDialog(app);
  await openLink(app, home, "quelvio://auth/callback?ticket=tkt-mine");
  assert.equal(await signedInText(app), "Signed in as learner@example.com");
  const exchanges = fake.calls("/auth/exchange").map((call) => call.body);
  assert.deepEqual(
    exchanges.map((body) => body.ticket),
    ["tkt-sender", "tkt-mine"],
  );
  const [opened] = await home.openedUrls();
  for (const body of exchanges) assertProvenStart(opened, `${fake.url}/auth/google/start`, body);
});
