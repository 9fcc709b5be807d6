// Many /chat streams at once, each checked byte for byte: the load of bench/service-load,
// bench/service-replicas and the replica tests. Each stream asks with its own text, which
// the fake upstream (tests/fixtures/fake-openai.mjs) answers with replyFor(text) cut at odd
// places; the stream must end with [DONE], carry no error event and hold exactly that text.
//
//   const results = await chatRound(url, { streams: 50, label: "round 1", token });
//   const { good, bad, bytes, p95Ms, firstPieceP95Ms } = summarise(results);
//
// Over http or https (`ca`: the certificate to trust), each stream on a connection of its
// own, from the loopback addresses in `localAddresses` in turn (a front that limits each
// client address sees several clients).

import { setMaxListeners } from "node:events";
import http from "node:http";
import https from "node:https";
import { replyFor } from "../fixtures/fake-openai.mjs";
import { parseSse } from "./harness.mjs";

/**
 * One request on a connection of its own: { status, headers, text }. `onData(text so far)`
 * sees the answer as it arrives.
 */
export function request(url, { method = "GET", headers = {}, body, localAddress, ca, signal, onData } = {}) {
  const target = new URL(url);
  const client = target.protocol === "https:" ? https : http;
  return new Promise((resolve, reject) => {
    const outgoing = client.request(target, { method, headers, localAddress, ca, agent: false, signal }, (response) => {
      let text = "";
      response.setEncoding("utf8");
      response.on("data", (chunk) => {
        text += chunk;
        onData?.(text);
      });
      response.on("end", () => resolve({ status: response.statusCode, headers: response.headers, text }));
      response.on("error", reject);
    });
    outgoing.on("error", reject);
    outgoing.end(body);
  });
}

/** One checked stream: { ok, why, status, ms, firstPieceMs, bytes }. */
export async function chatStream(url, text, { token, localAddress, ca, signal } = {}) {
  const started = performance.now();
  let firstPieceMs;
  const answer = await request(`${url}/chat`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
    body: JSON.stringify({ messages: [{ role: "user", content: text }] }),
    localAddress,
    ca,
    signal,
    onData: (raw) => {
      if (firstPieceMs === undefined && raw.includes('data: {"delta"')) firstPieceMs = performance.now() - started;
    },
  });
  const ms = performance.now() - started;
  if (answer.status !== 200) return { ok: false, why: `status ${answer.status} ${answer.text.slice(0, 200)}`, status: answer.status, ms };
  const { raw, text: received, events } = parseSse(answer.text);
  const errors = events.filter((e) => e.event === "error");
  if (errors.length) return { ok: false, why: `error event ${errors[0].data}`, status: 200, ms };
  if (!raw.endsWith("data: [DONE]\n\n")) return { ok: false, why: "no [DONE] at the end", status: 200, ms };
  const expected = replyFor(text).deltas.join("");
  if (received !== expected) return { ok: false, why: `differs: ${JSON.stringify(received.slice(0, 60))}`, status: 200, ms };
  return { ok: true, status: 200, ms, firstPieceMs, bytes: Buffer.byteLength(received) };
}

/** `streams` checked streams at once, each asking "<label> stream <i>"; a failure is a result, not a throw. */
export async function chatRound(url, { streams, label, token, localAddresses = [undefined], ca, signal }) {
  if (signal) setMaxListeners(streams + 10, signal); // one listener per stream
  const began = performance.now();
  const results = await Promise.all(
    Array.from({ length: streams }, (_, i) =>
      chatStream(url, `${label} stream ${i}`, { token, ca, signal, localAddress: localAddresses[i % localAddresses.length] }).catch((error) => ({ ok: false, why: String(error) })),
    ),
  );
  results.wallMs = performance.now() - began;
  return results;
}

export const percentile = (values, p) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))];

/** What a round's results add up to. */
export function summarise(results) {
  const good = results.filter((r) => r.ok);
  const times = good.map((r) => r.ms);
  const firstPieces = good.map((r) => r.firstPieceMs).filter((ms) => ms !== undefined);
  return {
    good: good.length,
    bad: results.filter((r) => !r.ok),
    bytes: good.reduce((sum, r) => sum + r.bytes, 0),
    wallMs: results.wallMs,
    p50Ms: percentile(times, 50),
    p95Ms: percentile(times, 95),
    maxMs: Math.max(...times),
    firstPieceP95Ms: percentile(firstPieces, 95),
  };
}
