// Replicas of the service behind the shipped nginx site (service/deploy/nginx-site.conf), as
// a class or company server runs them: TLS at the front, round robin to the replicas, the
// sign-in through the fake provider. Two replicas sharing a throwaway PostgreSQL cluster,
// and one replica on its SQLite file. The test plays the browser through the front; which
// replica answered a request it reads from the replicas' request logs.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { setMaxListeners } from "node:events";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { startFakeOidc } from "../fixtures/fake-oidc.mjs";
import { startFakeOpenAi } from "../fixtures/fake-openai.mjs";
import { freePort, startNginxFront } from "../fixtures/nginx-front.mjs";
import { chatRound, request, summarise } from "./chat-load.mjs";
import { startService } from "./harness.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** `promise`, or a failure saying `what` once `ms` have passed first. */
async function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(what())), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

const CLIENT_ID = "quelvio-replicas-client";
const CLIENT_SECRET = randomBytes(16).toString("hex");
const SIGNING_SECRET = randomBytes(48).toString("base64");
const STALL_TEXT = "hold the stream open";
const PER_CLIENT_REQUESTS = 16; // the site's limit_conn
const SIGN_IN_BURST = 30; // starts one client address may make at once, per replica

const POSTGRES_CLUSTER = fileURLToPath(new URL("./postgres-cluster.sh", import.meta.url));

/** A throwaway PostgreSQL cluster (tests/service/postgres-cluster.sh): { url, stop() }. */
async function startThrowawayPostgres() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "quelvio-postgres-"));
  try {
    const { stdout } = await run(POSTGRES_CLUSTER, ["start", dir]);
    return { url: stdout.trim(), stop: () => run(POSTGRES_CLUSTER, ["stop", dir]) };
  } catch (error) {
    await run(POSTGRES_CLUSTER, ["stop", dir]).catch(() => {});
    throw new Error(`the PostgreSQL cluster did not start: ${error.stderr ?? error}`);
  }
}

/** A verifier and its S256 challenge, as the application makes one per sign-in. */
function appProof() {
  const verifier = randomBytes(32).toString("base64url");
  return { verifier, challenge: createHash("sha256").update(verifier).digest("base64url") };
}

const json = (body) => ({ method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
const chatBody = (token, content) => ({
  method: "POST",
  headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
  body: JSON.stringify({ messages: [{ role: "user", content }] }),
});

const VARIANTS = [
  { name: "two replicas on PostgreSQL behind nginx", replicas: 2, store: "postgresql" },
  { name: "one replica on SQLite behind nginx", replicas: 1, store: "sqlite" },
];

for (const variant of VARIANTS) {
  describe(variant.name, () => {
    let provider;
    let upstream;
    let cluster;
    let dataDir;
    let front;
    const replicas = [];
    let learner;

    before(async () => {
      provider = await startFakeOidc({ clientId: CLIENT_ID, clientSecret: CLIENT_SECRET });
      upstream = await startFakeOpenAi({ pauseMs: 3 });
      // A stream asked with STALL_TEXT sends one piece and then holds on, silent.
      upstream.respond((call) => (call.body?.messages?.at(-1)?.content === STALL_TEXT ? { deltas: ["held ", "back"], stallAfter: 1 } : undefined));
      const store = [];
      const env = { QUELVIO_SIGNING_SECRET: SIGNING_SECRET, QUELVIO_OAUTH_GOOGLE_CLIENT_SECRET: CLIENT_SECRET };
      if (variant.store === "postgresql") {
        cluster = await startThrowawayPostgres();
        env.QUELVIO_DATABASE = cluster.url; // it holds a password: not on the command line
      } else {
        dataDir = await mkdtemp(path.join(os.tmpdir(), "quelvio-replicas-"));
        store.push("--data-dir", dataDir);
      }
      const [httpPort, httpsPort] = [await freePort(), await freePort()];
      const endpoints = provider.endpoints("oidc");
      const args = [
        "--backend",
        "openai",
        "--openai-url",
        upstream.url,
        "--openai-model",
        "fake-model",
        "--auth",
        "oauth",
        "--public-url",
        `https://127.0.0.1:${httpsPort}`,
        "--trusted-proxy",
        "127.0.0.1",
        "--oauth-google-client-id",
        CLIENT_ID,
        "--oauth-google-authorize-url",
        endpoints.authorize,
        "--oauth-google-token-url",
        endpoints.token,
        "--oauth-google-userinfo-url",
        endpoints.userinfo,
        ...store,
      ];
      // One at a time: the first one to open a new database sets its schema up.
      for (let i = 0; i < variant.replicas; i++) replicas.push(await startService({ args, env }));
      front = await startNginxFront({ replicas: replicas.map((replica) => new URL(replica.url).host), httpPort, httpsPort });
      learner = (await signIn("learner@example.com")).session;
    });

    after(async () => {
      await front?.stop();
      await Promise.all(replicas.map((replica) => replica.stop()));
      await cluster?.stop();
      await upstream?.stop();
      await provider?.stop();
      if (dataDir) await rm(dataDir, { recursive: true, force: true });
    });

    /**
     * A request through the front, with the index of the replica that answered it (the one
     * whose request log got the line of it; the line may trail the answer by a moment).
     */
    async function viaFront(route, options = {}) {
      const marks = replicas.map((replica) => replica.stderr().length);
      const answer = await request(`${front.url}${route}`, { ca: front.ca, ...options });
      const line = `${options.method ?? "GET"} ${new URL(route, front.url).pathname} ${answer.status}`;
      for (const end = Date.now() + 3000; ; await sleep(10)) {
        const serving = replicas.flatMap((replica, i) => (replica.stderr().slice(marks[i]).includes(line) ? [i] : []));
        if (serving.length === 1) return { ...answer, servedBy: serving[0] };
        if (Date.now() > end) throw new Error(`"${line}" logged by replicas [${serving}], expected by one`);
      }
    }

    /** The browser's whole sign-in through the front, the application's proof included. */
    async function signIn(email) {
      provider.signInAs(email);
      const proof = appProof();
      const start = await viaFront(`/auth/google/start?code_challenge=${proof.challenge}&code_challenge_method=S256`);
      assert.equal(start.status, 302, start.text);
      const atProvider = await fetch(start.headers.location, { redirect: "manual" });
      assert.equal(atProvider.status, 302);
      const callbackUrl = atProvider.headers.get("location");
      assert.ok(callbackUrl.startsWith(`${front.url}/auth/google/callback?`), callbackUrl);
      const callback = await viaFront(callbackUrl.slice(front.url.length));
      assert.equal(callback.status, 302, callback.text);
      const ticket = new URL(callback.headers.location).searchParams.get("ticket");
      assert.ok(ticket, callback.headers.location);
      const exchange = await viaFront("/auth/exchange", json({ ticket, codeVerifier: proof.verifier }));
      assert.equal(exchange.status, 200, exchange.text);
      const session = JSON.parse(exchange.text);
      assert.equal(session.user.email, email);
      return { session, ticket, proof, servedBy: { start: start.servedBy, callback: callback.servedBy, exchange: exchange.servedBy } };
    }

    test("the front sends plain HTTP to HTTPS and answers over TLS with HSTS", async () => {
      const plain = await request(`${front.httpUrl}/health?x=1`);
      assert.equal(plain.status, 301);
      assert.equal(plain.headers.location, "https://127.0.0.1/health?x=1");
      const health = await request(`${front.url}/health`, { ca: front.ca });
      assert.equal(health.status, 200, health.text);
      assert.equal(JSON.parse(health.text).googleAuth, true);
      assert.match(health.headers["strict-transport-security"], /max-age=\d+/);
    });

    test("a sign-in started on one replica is finished on another, its ticket traded on either, once", async () => {
      const signIns = [await signIn("first@example.com"), await signIn("second@example.com")];
      for (const { ticket, proof } of signIns) {
        const again = await viaFront("/auth/exchange", json({ ticket, codeVerifier: proof.verifier }));
        assert.equal(again.status, 400, again.text);
        assert.equal(JSON.parse(again.text).error, "invalid_ticket");
      }
      if (replicas.length > 1) {
        for (const { servedBy } of signIns) assert.notEqual(servedBy.callback, servedBy.start, JSON.stringify(servedBy));
        assert.deepEqual(new Set(signIns.map(({ servedBy }) => servedBy.exchange)), new Set([0, 1]), JSON.stringify(signIns.map((s) => s.servedBy)));
      }
      // The front's log keeps no sign-in code or state: they travel in query strings.
      const log = await front.accessLog();
      assert.match(log, /"GET \/auth\/google\/callback" 302/);
      assert.doesNotMatch(log, /state=|code=|code_challenge/);
    });

    test("a renewal on one replica is seen by the other: the new token renews there, the spent one ends the sign-in everywhere", async () => {
      const { session } = await signIn("renewing@example.com");
      const renew = (refreshToken) => viaFront("/auth/refresh", json({ refreshToken }));
      const first = await renew(session.refreshToken);
      assert.equal(first.status, 200, first.text);
      const second = await renew(JSON.parse(first.text).refreshToken);
      assert.equal(second.status, 200, second.text);
      const replayed = await renew(session.refreshToken);
      assert.equal(replayed.status, 400, replayed.text);
      assert.equal(JSON.parse(replayed.text).error, "invalid_grant");
      const latest = await renew(JSON.parse(second.text).refreshToken);
      assert.equal(latest.status, 400, "the newest token of the ended sign-in");
      assert.equal(JSON.parse(latest.text).error, "invalid_grant");
      if (replicas.length > 1) {
        assert.notEqual(second.servedBy, first.servedBy, "renewed again on the other replica");
        assert.notEqual(latest.servedBy, replayed.servedBy, "the end seen by the other replica");
      }
    });

    test("logout on one replica refuses the sign-in's access token on every replica", async () => {
      const { session } = await signIn("leaving@example.com");
      const before = await viaFront("/chat", chatBody(session.accessToken, "before logout"));
      assert.equal(before.status, 200, before.text);
      const logout = await viaFront("/auth/logout", json({ refreshToken: session.refreshToken }));
      assert.equal(logout.status, 200);
      const refusedBy = new Set();
      for (let i = 0; i < replicas.length; i++) {
        const refused = await viaFront("/chat", chatBody(session.accessToken, "after logout"));
        assert.equal(refused.status, 401, refused.text);
        refusedBy.add(refused.servedBy);
      }
      assert.equal(refusedBy.size, replicas.length, "each replica refused it");
    });

    test("/chat comes through the front as the model writes it", async () => {
      const stop = new AbortController();
      let firstPiece;
      const arrived = new Promise((resolve) => (firstPiece = resolve));
      const stream = request(`${front.url}/chat`, {
        ca: front.ca,
        ...chatBody(learner.accessToken, STALL_TEXT),
        signal: stop.signal,
        onData: (raw) => raw.includes('"delta":"held "') && firstPiece(true),
      }).catch(() => {});
      // The model holds the rest back: a front that buffers would show nothing.
      try {
        await within(10000, () => "the first piece did not come through while the stream was open", arrived);
      } finally {
        stop.abort();
        await stream;
      }
    });

    test("the front holds a client to the service's limits: body size, requests at once, sign-in starts by its own address", async () => {
      // 1 MiB reaches the service (which finds no JSON in it); a byte more does not.
      const send = (body, framing) =>
        request(`${front.url}/chat`, {
          ca: front.ca,
          method: "POST",
          headers: { "content-type": "application/json", authorization: `Bearer ${learner.accessToken}`, ...framing },
          body,
        });
      for (const framing of [{}, { "transfer-encoding": "chunked" }]) {
        const whole = await send("x".repeat(1024 * 1024), framing);
        assert.equal(whole.status, 400, `${JSON.stringify(framing)}: ${whole.text}`);
        assert.equal(JSON.parse(whole.text).error, "invalid_json");
        const over = await send("x".repeat(1024 * 1024 + 1), framing);
        assert.equal(over.status, 413, JSON.stringify(framing));
        assert.equal(JSON.parse(over.text).error, "payload_too_large");
      }

      // One address with its share of streams open is refused another; a second address is not.
      const stop = new AbortController();
      setMaxListeners(PER_CLIENT_REQUESTS + 1, stop.signal); // one listener per stream
      let open = 0;
      let allOpen;
      const opened = new Promise((resolve) => (allOpen = resolve));
      const held = Array.from({ length: PER_CLIENT_REQUESTS }, () => {
        let counted = false;
        return request(`${front.url}/chat`, {
          ca: front.ca,
          localAddress: "127.0.0.5",
          ...chatBody(learner.accessToken, STALL_TEXT),
          signal: stop.signal,
          onData: (raw) => {
            if (!counted && raw.includes('"delta"')) {
              counted = true;
              if (++open === PER_CLIENT_REQUESTS) allOpen();
            }
          },
        }).catch(() => {});
      });
      try {
        await within(15000, () => `${open} streams open`, opened);
        const beyond = await request(`${front.url}/health`, { ca: front.ca, localAddress: "127.0.0.5" });
        assert.equal(beyond.status, 429, beyond.text);
        assert.equal(JSON.parse(beyond.text).error, "rate_limited");
        assert.ok(Number(beyond.headers["retry-after"]) >= 1);
        const elsewhere = await request(`${front.url}/health`, { ca: front.ca, localAddress: "127.0.0.6" });
        assert.equal(elsewhere.status, 200);
      } finally {
        stop.abort();
        await Promise.all(held);
      }

      // The replicas count sign-in starts by the address the front names, not by the front's.
      // More than every replica's burst, and more than a slow machine's refills while they go.
      const start = (localAddress) => request(`${front.url}/auth/google/start`, { ca: front.ca, localAddress });
      const statuses = [];
      let left = (SIGN_IN_BURST + 20) * replicas.length;
      await Promise.all(
        Array.from({ length: 8 }, async () => {
          while (left-- > 0) statuses.push((await start("127.0.0.3")).status);
        }),
      );
      assert.ok(statuses.includes(429), `never limited: ${statuses}`);
      assert.deepEqual(new Set(statuses), new Set([302, 429]));
      const another = await start("127.0.0.4");
      assert.equal(another.status, 302, another.text);
    });

    test("50 streams at once through the front arrive whole and byte-exact", async () => {
      const logged = () => replicas.map((replica) => replica.stderr().split("POST /chat 200").length - 1);
      const before = logged();
      const results = await chatRound(front.url, {
        streams: 50,
        label: variant.name,
        token: learner.accessToken,
        ca: front.ca,
        // Each address within the front's share of requests at once.
        localAddresses: ["127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13"],
        signal: AbortSignal.timeout(60000),
      });
      const { good, bad } = summarise(results);
      assert.equal(
        good,
        50,
        bad
          .slice(0, 3)
          .map((r) => r.why)
          .join("\n"),
      );
      const served = logged().map((count, i) => count - before[i]);
      for (const count of served) assert.ok(count >= 10, `streams per replica: ${served}`);
    });
  });
}
