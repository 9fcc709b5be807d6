// Sign-in through the providers (--auth oauth) against a fake provider on the loopback
// interface. The test plays the browser, redirect by redirect, and the front that browsers
// reach (--public-url): a request for the front goes to whichever replica the test picks.
// The replicas share the database folder and the signing secret, as a deployment would.

import assert from "node:assert/strict";
import { createHash, createHmac, randomBytes } from "node:crypto";
import http from "node:http";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startFakeOidc } from "../fixtures/fake-oidc.mjs";
import { startService } from "./harness.mjs";

const FRONT = "http://localhost:9";
const PROVIDERS = [
  { name: "google", style: "oidc", scope: "openid email" },
  { name: "yandex", style: "yandex", scope: "login:email" },
  { name: "apple", style: "apple", scope: "name email" },
];
const CLIENT_ID = "quelvio-test-client";
const CLIENT_SECRET = randomBytes(16).toString("hex");
const SIGNING_SECRET = randomBytes(48).toString("base64");

let provider;
let dataDir;
let replicaA;
let replicaB;
const services = [];

async function startReplica(extraArgs = []) {
  const args = [
    "--backend",
    "openai",
    // Nothing listens there: a signed-in /chat fails upstream, a refused one answers 401.
    "--openai-url",
    "http://127.0.0.1:9/v1",
    "--openai-model",
    "none",
    "--auth",
    "oauth",
    "--public-url",
    FRONT,
    "--data-dir",
    dataDir,
  ];
  const env = { QUELVIO_SIGNING_SECRET: SIGNING_SECRET };
  for (const { name, style } of PROVIDERS) {
    const endpoints = provider.endpoints(style);
    args.push(`--oauth-${name}-client-id`, CLIENT_ID);
    args.push(`--oauth-${name}-authorize-url`, endpoints.authorize, `--oauth-${name}-token-url`, endpoints.token);
    if (endpoints.userinfo) args.push(`--oauth-${name}-userinfo-url`, endpoints.userinfo);
    env[`QUELVIO_OAUTH_${name.toUpperCase()}_CLIENT_SECRET`] = CLIENT_SECRET;
  }
  const service = await startService({ args: [...args, ...extraArgs], env });
  services.push(service);
  return service;
}

before(async () => {
  provider = await startFakeOidc({ clientId: CLIENT_ID, clientSecret: CLIENT_SECRET });
  dataDir = await mkdtemp(path.join(os.tmpdir(), "quelvio-oauth-"));
  [replicaA, replicaB] = await Promise.all([startReplica(), startReplica()]);
});

after(async () => {
  await Promise.all(services.map((service) => service.stop()));
  await provider?.stop();
  if (dataDir) await rm(dataDir, { recursive: true, force: true });
});

/** A URL of the front, sent to a replica: same path and query. */
function atReplica(frontUrl, replica) {
  const url = new URL(frontUrl);
  assert.equal(url.origin, new URL(FRONT).origin, `${frontUrl} is not on the front`);
  return `${replica.url}${url.pathname}${url.search}`;
}

/**
 * The browser from /auth/<name>/start through the provider to the service's callback.
 * Returns the authorize URL the service chose and the callback's answer.
 */
async function runSignIn(name, { startAt = replicaA, callbackAt = startAt, query = "" } = {}) {
  const start = await fetch(`${startAt.url}/auth/${name}/start${query}`, { redirect: "manual" });
  assert.equal(start.status, 302, `start: ${await start.text()}`);
  const authorize = new URL(start.headers.get("location"));
  const atProvider = await fetch(authorize, { redirect: "manual" });
  const callback = await providerAnswer(atProvider);
  const response =
    callback.method === "POST"
      ? await fetch(atReplica(callback.url, callbackAt), {
          method: "POST",
          redirect: "manual",
          headers: { "content-type": "application/x-www-form-urlencoded", origin: provider.url },
          body: new URLSearchParams(callback.form).toString(),
        })
      : await fetch(atReplica(callback.url, callbackAt), { redirect: "manual" });
  return { authorize, callback, response };
}

/** Where the provider sends the browser: a redirect, or (form_post) a self-posting form. */
async function providerAnswer(response) {
  if (response.status === 302) return { method: "GET", url: response.headers.get("location") };
  const html = await response.text();
  assert.equal(response.status, 200, html);
  const action = /<form method="post" action="([^"]+)"/.exec(html);
  assert.ok(action, `no form in ${html}`);
  const form = {};
  for (const [, name, value] of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) form[name] = value;
  return { method: "POST", url: action[1], form };
}

/** The ticket of the deep link the callback sends the browser to, read as the application reads it. */
async function ticketOf(response) {
  const body = await response.text();
  assert.equal(response.status, 302, body);
  const link = new URL(response.headers.get("location"));
  assert.equal(link.protocol, "quelvio:");
  assert.equal(link.host, "auth");
  assert.ok(link.pathname.includes("callback"), link.href);
  const ticket = link.searchParams.get("ticket");
  assert.ok(ticket, link.href);
  assert.ok(body.includes(link.href.replaceAll("&", "&amp;")), "the page links to the deep link too");
  return ticket;
}

async function post(replica, route, body) {
  const response = await fetch(`${replica.url}${route}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function signedIn(name, replicas = {}) {
  const { response } = await runSignIn(name, replicas);
  const exchange = await post(replicas.exchangeAt ?? replicaA, "/auth/exchange", { ticket: await ticketOf(response) });
  assert.equal(exchange.status, 200, JSON.stringify(exchange.body));
  return exchange.body;
}

/** The status of a chat request bearing this Authorization header (none when undefined). */
async function chatStatus(replica, authorization) {
  const headers = { "content-type": "application/json" };
  if (authorization !== undefined) headers.authorization = authorization;
  const response = await fetch(`${replica.url}/chat`, {
    method: "POST",
    headers,
    body: JSON.stringify({ messages: [{ role: "user", content: "Hello" }] }),
  });
  await response.arrayBuffer();
  return response.status;
}

function signedToken(payload, key) {
  const signedPart = `v1.${Buffer.from(JSON.stringify(payload)).toString("base64url")}`;
  return `${signedPart}.${createHmac("sha256", key).update(signedPart).digest("base64url")}`;
}

test("health offers every provider with a client id", async () => {
  const health = await (await fetch(`${replicaA.url}/health`)).json();
  assert.equal(health.appleAuth, true);
  assert.equal(health.googleAuth, true);
  assert.equal(health.yandexAuth, true);
});

for (const { name, style, scope } of PROVIDERS) {
  test(`${name}: start → provider → callback → deep link; the ticket works once and opens /chat`, async () => {
    const email = `${name}-learner@example.com`;
    provider.signInAs(email);
    const tokenCallsBefore = provider.calls(`/${style}/token`).length;
    const { authorize, response } = await runSignIn(name);

    assert.equal(authorize.origin + authorize.pathname, provider.endpoints(style).authorize);
    const query = authorize.searchParams;
    assert.equal(query.get("response_type"), "code");
    assert.equal(query.get("client_id"), CLIENT_ID);
    assert.equal(query.get("redirect_uri"), `${FRONT}/auth/${name}/callback`);
    assert.equal(query.get("scope"), scope);
    assert.equal(query.get("code_challenge_method"), "S256");
    assert.match(query.get("code_challenge"), /^[A-Za-z0-9_-]{43}$/);
    assert.ok(query.get("state").length >= 32, "an unguessable state");
    assert.equal(query.get("response_mode"), name === "apple" ? "form_post" : null);

    const ticket = await ticketOf(response);
    const tokenCalls = provider.calls(`/${style}/token`).slice(tokenCallsBefore);
    assert.equal(tokenCalls.length, 1);
    assert.equal(tokenCalls[0].form.client_secret, CLIENT_SECRET);
    assert.equal(tokenCalls[0].form.redirect_uri, `${FRONT}/auth/${name}/callback`);
    if (style !== "apple") assert.equal(provider.calls(`/${style}/userinfo`).at(-1).headers.authorization.split(" ")[0], style === "yandex" ? "OAuth" : "Bearer");

    const first = await post(replicaA, "/auth/exchange", { ticket });
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.deepEqual(Object.keys(first.body).sort(), ["accessToken", "expiresIn", "refreshToken", "user"]);
    assert.equal(first.body.user.email, email);
    assert.equal(first.body.expiresIn, 3600);
    assert.ok(first.body.refreshToken.length >= 32);

    const second = await post(replicaB, "/auth/exchange", { ticket });
    assert.equal(second.status, 400);
    assert.equal(second.body.error, "invalid_ticket");
    assert.equal(typeof second.body.reason, "string");

    for (const replica of [replicaA, replicaB]) {
      assert.notEqual(await chatStatus(replica, `Bearer ${first.body.accessToken}`), 401);
    }
  });
}

/** A verifier and its S256 challenge, as the application makes one per sign-in. */
function appProof() {
  const verifier = randomBytes(32).toString("base64url");
  return { verifier, challenge: createHash("sha256").update(verifier).digest("base64url") };
}
const withChallenge = (challenge) => `?code_challenge=${challenge}&code_challenge_method=S256`;

test("a ticket of a sign-in started with the application's challenge is traded only with its verifier, once", async () => {
  provider.signInAs("bound@example.com");
  const own = appProof();
  const refusals = {
    "another application's verifier": (ticket) => ({ ticket, codeVerifier: appProof().verifier }),
    "no verifier (an application that sends none, given the link)": (ticket) => ({ ticket }),
    "the challenge in place of the verifier": (ticket) => ({ ticket, codeVerifier: own.challenge }),
  };
  for (const [what, body] of Object.entries(refusals)) {
    const ticket = await ticketOf((await runSignIn("google", { query: withChallenge(own.challenge) })).response);
    const refused = await post(replicaB, "/auth/exchange", body(ticket));
    assert.equal(refused.status, 400, what);
    assert.equal(refused.body.error, "invalid_verifier", what);
    assert.equal(typeof refused.body.reason, "string", what);
    const late = await post(replicaA, "/auth/exchange", { ticket, codeVerifier: own.verifier });
    assert.equal(late.body.error, "invalid_ticket", `${what}: the refused ticket is spent`);
  }

  const { response } = await runSignIn("apple", { startAt: replicaB, callbackAt: replicaA, query: withChallenge(own.challenge) });
  const exchange = await post(replicaA, "/auth/exchange", { ticket: await ticketOf(response), codeVerifier: own.verifier });
  assert.equal(exchange.status, 200, JSON.stringify(exchange.body));
  assert.equal(exchange.body.user.email, "bound@example.com");
  assert.notEqual(await chatStatus(replicaB, `Bearer ${exchange.body.accessToken}`), 401);
});

test("the sender's own callback link, opened by a learner, gives the learner's application a ticket it cannot trade", async () => {
  provider.signInAs("sender@example.com");
  const learner = appProof();
  // The sender starts with a challenge of their own, or with none as an older application would.
  for (const senderQuery of [withChallenge(appProof().challenge), ""]) {
    // The sender stops at the provider's redirect and sends that link on; the learner's browser opens it.
    const start = await fetch(`${replicaA.url}/auth/google/start${senderQuery}`, { redirect: "manual" });
    assert.equal(start.status, 302);
    const callback = await providerAnswer(await fetch(start.headers.get("location"), { redirect: "manual" }));
    const ticket = await ticketOf(await fetch(atReplica(callback.url, replicaB), { redirect: "manual" }));
    // The learner's application has a sign-in of its own pending and proves it.
    const exchange = await post(replicaA, "/auth/exchange", { ticket, codeVerifier: learner.verifier });
    assert.equal(exchange.status, 400, `${senderQuery}: ${JSON.stringify(exchange.body)}`);
    assert.equal(exchange.body.error, "invalid_verifier", senderQuery);
  }
});

test("a sign-in started on one replica is finished on another", async () => {
  provider.signInAs("roaming@example.com");
  const session = await signedIn("google", { startAt: replicaA, callbackAt: replicaB, exchangeAt: replicaA });
  assert.equal(session.user.email, "roaming@example.com");
});

test("a state is good for one callback of its own provider", async () => {
  const { callback, response } = await runSignIn("google");
  await ticketOf(response);
  const tokenCalls = provider.calls("/oidc/token").length;
  const replay = await fetch(atReplica(callback.url, replicaB), { redirect: "manual" });
  assert.equal(replay.status, 400);
  assert.equal(replay.headers.get("location"), null);
  assert.match(replay.headers.get("content-type"), /text\/html/);
  await replay.text();

  // A google state brought to the yandex callback is spent and refused.
  const start = await fetch(`${replicaA.url}/auth/google/start`, { redirect: "manual" });
  const state = new URL(start.headers.get("location")).searchParams.get("state");
  for (const route of [`/auth/yandex/callback?code=x&state=${state}`, `/auth/google/callback?code=x&state=${state}`]) {
    const crossed = await fetch(`${replicaA.url}${route}`, { redirect: "manual" });
    assert.equal(crossed.status, 400, route);
    await crossed.text();
  }
  assert.equal(provider.calls("/oidc/token").length, tokenCalls, "no code was exchanged");
});

test("a refused sign-in or a failed code exchange ends on an error page without a ticket", async () => {
  provider.refuseNext("access_denied");
  const refused = (await runSignIn("yandex")).response;
  assert.equal(refused.status, 400);
  assert.equal(refused.headers.get("location"), null);
  assert.doesNotMatch(await refused.text(), /ticket/);

  provider.failNextToken();
  const failed = (await runSignIn("apple")).response;
  assert.equal(failed.status, 502);
  assert.equal(failed.headers.get("location"), null);
  assert.doesNotMatch(await failed.text(), /ticket/);
});

test("an unknown provider is not found", async () => {
  const response = await fetch(`${replicaA.url}/auth/github/start`, { redirect: "manual" });
  assert.equal(response.status, 404);
  assert.equal((await response.json()).error, "not_found");
});

test("/chat refuses missing, tampered and forged access tokens", async () => {
  const { accessToken } = await signedIn("google");
  assert.notEqual(await chatStatus(replicaA, `Bearer ${accessToken}`), 401);

  const [version, payload, mac] = accessToken.split(".");
  const claims = JSON.parse(Buffer.from(payload, "base64url"));
  const elsewhere = { ...claims, sub: "someone-else@example.com" };
  const farFuture = { ...claims, exp: claims.exp + 10 * 365 * 86400 };
  // The format as the test understands it: with the real key, a made token passes.
  assert.notEqual(await chatStatus(replicaA, `Bearer ${signedToken(farFuture, SIGNING_SECRET)}`), 401);

  const refused = {
    "no header": undefined,
    "no token": "Bearer ",
    "another scheme": `Basic ${accessToken}`,
    "payload swapped": `Bearer ${version}.${Buffer.from(JSON.stringify(elsewhere)).toString("base64url")}.${mac}`,
    "MAC changed": `Bearer ${version}.${payload}.${mac.startsWith("A") ? "B" : "A"}${mac.slice(1)}`,
    "another key": `Bearer ${signedToken(farFuture, randomBytes(48).toString("base64"))}`,
    "another version": `Bearer v2.${payload}.${mac}`,
    "not a token": "Bearer not-a-token",
  };
  for (const [what, header] of Object.entries(refused)) {
    assert.equal(await chatStatus(replicaA, header), 401, what);
  }
});

test("each renewal hands out a new refresh token and spends the old one; a spent one presented again ends the whole sign-in", async () => {
  const first = await signedIn("google");
  const other = await signedIn("yandex");
  const renewed = await post(replicaB, "/auth/refresh", { refreshToken: first.refreshToken });
  assert.equal(renewed.status, 200, JSON.stringify(renewed.body));
  assert.deepEqual(Object.keys(renewed.body).sort(), ["accessToken", "expiresIn", "refreshToken"]);
  assert.notEqual(renewed.body.refreshToken, first.refreshToken);
  const again = await post(replicaA, "/auth/refresh", { refreshToken: renewed.body.refreshToken });
  assert.equal(again.status, 200, JSON.stringify(again.body));
  const accessTokens = [first.accessToken, renewed.body.accessToken, again.body.accessToken];
  for (const token of accessTokens) assert.notEqual(await chatStatus(replicaA, `Bearer ${token}`), 401);

  // Someone else kept the first token: its use ends every token of that sign-in.
  const replayed = await post(replicaA, "/auth/refresh", { refreshToken: first.refreshToken });
  assert.equal(replayed.status, 400);
  assert.equal(replayed.body.error, "invalid_grant");
  const latest = await post(replicaB, "/auth/refresh", { refreshToken: again.body.refreshToken });
  assert.equal(latest.status, 400, "the newest token of the ended sign-in");
  assert.equal(latest.body.error, "invalid_grant");
  for (const replica of [replicaA, replicaB]) {
    for (const token of accessTokens) assert.equal(await chatStatus(replica, `Bearer ${token}`), 401);
  }

  // Another sign-in of the same service goes on.
  assert.notEqual(await chatStatus(replicaB, `Bearer ${other.accessToken}`), 401);
  assert.equal((await post(replicaB, "/auth/refresh", { refreshToken: other.refreshToken })).status, 200);
});

test("logout ends the sign-in's refresh and access tokens on every replica and always answers {}", async () => {
  const session = await signedIn("yandex");
  const renewed = await post(replicaB, "/auth/refresh", { refreshToken: session.refreshToken });
  assert.equal(renewed.status, 200, JSON.stringify(renewed.body));
  const accessTokens = [session.accessToken, renewed.body.accessToken];
  for (const token of accessTokens) assert.notEqual(await chatStatus(replicaB, `Bearer ${token}`), 401);

  // As the application does it: with the refresh token it got at the exchange.
  for (const body of [{ refreshToken: session.refreshToken }, { refreshToken: session.refreshToken }, { refreshToken: "never-issued" }, {}]) {
    const logout = await post(replicaB, "/auth/logout", body);
    assert.equal(logout.status, 200);
    assert.deepEqual(logout.body, {});
  }
  for (const replica of [replicaA, replicaB]) {
    for (const token of accessTokens) assert.equal(await chatStatus(replica, `Bearer ${token}`), 401);
  }
  const after = await post(replicaA, "/auth/refresh", { refreshToken: renewed.body.refreshToken });
  assert.equal(after.status, 400);
  assert.equal(after.body.error, "invalid_grant");
});

test("an access token stops working when it expires", async () => {
  const shortLived = await startReplica(["--access-token-seconds", "3"]);
  const session = await signedIn("google", { startAt: shortLived, exchangeAt: shortLived });
  assert.equal(session.expiresIn, 3);
  // Expiry is kept in whole seconds, so the token lives between two and three of them.
  assert.notEqual(await chatStatus(shortLived, `Bearer ${session.accessToken}`), 401);
  await new Promise((resolve) => setTimeout(resolve, 3100));
  for (const replica of [shortLived, replicaA]) {
    assert.equal(await chatStatus(replica, `Bearer ${session.accessToken}`), 401);
  }
});

/** One request from a chosen loopback address (127.0.0.2 is a client other than the test's own 127.0.0.1). */
function requestFrom(localAddress, method, url, { headers = {}, body, agent } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, localAddress, headers, agent }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
    });
    request.on("error", reject);
    request.end(body);
  });
}

/** A whole sign-in whose start and exchange come from `localAddress` (with these extra headers). */
async function signInFrom(replica, localAddress, headers = {}) {
  const start = await requestFrom(localAddress, "GET", `${replica.url}/auth/google/start`, { headers });
  assert.equal(start.status, 302, `start from ${localAddress} ${JSON.stringify(headers)}: ${start.status} ${start.text}`);
  const callback = await providerAnswer(await fetch(start.headers.location, { redirect: "manual" }));
  const ticket = await ticketOf(await fetch(atReplica(callback.url, replica), { redirect: "manual" }));
  const exchange = await requestFrom(localAddress, "POST", `${replica.url}/auth/exchange`, {
    headers: { "content-type": "application/json", ...headers },
    body: JSON.stringify({ ticket }),
  });
  assert.equal(exchange.status, 200, exchange.text);
  return JSON.parse(exchange.text);
}

/** `count` requests, `parallel` at a time; the statuses seen and one answer of each status. */
async function flood(count, parallel, send) {
  const statuses = new Map();
  const samples = new Map();
  let next = 0;
  await Promise.all(
    Array.from({ length: parallel }, async () => {
      while (next < count) {
        const i = next++;
        // A loaded machine may drop a connection before its request is read: send it again.
        let answer;
        for (let attempt = 1; !answer; attempt++) {
          try {
            answer = await send(i);
          } catch (error) {
            if (error.code !== "ECONNRESET" || attempt === 3) throw error;
          }
        }
        statuses.set(answer.status, (statuses.get(answer.status) ?? 0) + 1);
        if (!samples.has(answer.status)) samples.set(answer.status, answer);
      }
    }),
  );
  return { statuses, samples };
}

test("a flood of sign-in starts and exchanges from one address is limited, and a learner elsewhere signs in", async () => {
  const front = await startReplica(["--trusted-proxy", "10.0.0.9, 127.0.0.1"]);
  provider.signInAs("flood-survivor@example.com");
  // A connection per request: a kept-alive one may be closed by the service just as the
  // next request goes out, which is the client's problem, not the limit's.
  const agent = false;
  const floodStarted = Date.now();
  const starts = await flood(10000, 16, () => requestFrom("127.0.0.1", "GET", `${front.url}/auth/google/start`, { agent }));
  const limited = starts.samples.get(429);
  assert.ok(limited, `no start was limited: ${JSON.stringify([...starts.statuses])}`);
  // 30 at once, then one every 2 s while the flood lasted.
  const allowed = 30 + Math.ceil((Date.now() - floodStarted) / 2000) + 1;
  assert.ok(starts.statuses.get(302) <= allowed, `${starts.statuses.get(302)} starts went through, ${allowed} allowed`);
  assert.equal(starts.statuses.get(302) + starts.statuses.get(429), 10000, JSON.stringify([...starts.statuses]));
  assert.ok(Number(limited.headers["retry-after"]) >= 1, `Retry-After ${limited.headers["retry-after"]}`);
  assert.match(limited.headers["content-type"], /application\/json/);
  const body = JSON.parse(limited.text);
  assert.equal(body.error, "rate_limited");
  assert.equal(typeof body.reason, "string");

  const exchanges = await flood(300, 16, () =>
    requestFrom("127.0.0.1", "POST", `${front.url}/auth/exchange`, {
      agent,
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ ticket: randomBytes(32).toString("base64url") }),
    }),
  );
  assert.ok(exchanges.statuses.get(429) > 0, JSON.stringify([...exchanges.statuses]));
  assert.equal(JSON.parse(exchanges.samples.get(429).text).error, "rate_limited");

  // Another address, and a client behind the trusted proxy, sign in all the same.
  const learner = await signInFrom(front, "127.0.0.2");
  assert.equal(learner.user.email, "flood-survivor@example.com");
  assert.notEqual(await chatStatus(front, `Bearer ${learner.accessToken}`), 401);
  const proxied = await signInFrom(front, "127.0.0.1", { "x-forwarded-for": "10.1.1.1, 198.51.100.23" });
  assert.equal(proxied.user.email, "flood-survivor@example.com");

  // From a peer that is not trusted, X-Forwarded-For changes nothing: each address is its own.
  const untrusted = await flood(200, 8, (i) => requestFrom("127.0.0.3", "GET", `${front.url}/auth/google/start`, { headers: { "x-forwarded-for": `198.51.100.${i % 250}` } }));
  assert.ok(untrusted.statuses.get(429) > 0, JSON.stringify([...untrusted.statuses]));
});
