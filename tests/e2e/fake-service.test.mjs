// The fake practice service must behave like a real server on the wire, or the
// end-to-end tests that rely on it prove nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startFakeService, sse, chatReply, evaluation } from "../fixtures/fake-service.mjs";

const ORIGIN = "quelvio://app";

async function withService(t) {
  const service = await startFakeService();
  t.after(() => service.stop());
  return service;
}

test("a preflight echoes the page's origin and a JSON post is recorded with its headers", async (t) => {
  const service = await withService(t);
  const preflight = await fetch(`${service.url}/evaluate`, {
    method: "OPTIONS",
    headers: {
      origin: ORIGIN,
      "access-control-request-method": "POST",
      "access-control-request-headers": "authorization,content-type",
    },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get("access-control-allow-origin"), ORIGIN);
  assert.match(preflight.headers.get("access-control-allow-headers"), /authorization/);
  assert.match(preflight.headers.get("access-control-allow-headers"), /content-type/);
  assert.match(preflight.headers.get("access-control-allow-methods"), /POST/);

  const answer = await fetch(`${service.url}/evaluate`, {
    method: "POST",
    headers: { origin: ORIGIN, authorization: "Bearer tok", "content-type": "application/json" },
    body: JSON.stringify({ text: "I goed home", context: [] }),
  });
  assert.equal(answer.headers.get("access-control-allow-origin"), ORIGIN);
  assert.deepEqual(await answer.json(), {
    original: "I goed home",
    english: true,
    native_alternative: "",
    corrected: "I goed home",
    issues: [],
  });
  const [call] = service.calls("/evaluate");
  assert.equal(call.method, "POST");
  assert.equal(call.headers.authorization, "Bearer tok");
  assert.deepEqual(call.body, { text: "I goed home", context: [] });
  assert.deepEqual(
    service.requests.map((r) => r.method),
    ["OPTIONS", "POST"],
  );
});

test("queued responses come first, then the standing one, then the default", async (t) => {
  const service = await withService(t);
  service.respond("/health", { json: { appleAuth: false, googleAuth: true } });
  service.queue("/health", { status: 503, body: "down" }, { json: "not an object" });
  const seen = [];
  for (let i = 0; i < 4; i++) {
    const answer = await fetch(`${service.url}/health`);
    seen.push([answer.status, await answer.text()]);
  }
  assert.deepEqual(seen, [
    [503, "down"],
    [200, '"not an object"'],
    [200, '{"appleAuth":false,"googleAuth":true}'],
    [200, '{"appleAuth":false,"googleAuth":true}'],
  ]);
  service.reset();
  const fresh = await (await fetch(`${service.url}/health`)).json();
  assert.deepEqual(fresh, { status: "ok", appleAuth: true, googleAuth: true, yandexAuth: true });

  service.respond("/evaluate", (request) => evaluation({ original: `${request.body.text}!` }));
  const evaluated = await fetch(`${service.url}/evaluate`, { method: "POST", body: JSON.stringify({ text: "hi" }) });
  assert.equal((await evaluated.json()).original, "hi!");
});

test("chat streams each event as it is written, in the documented shapes", async (t) => {
  const service = await withService(t);
  service.queue("/chat", sse([{ delta: "Hel" }, { hang: true }]));
  const answer = await fetch(`${service.url}/chat`, { method: "POST", body: "{}" });
  assert.equal(answer.headers.get("content-type"), "text/event-stream; charset=utf-8");
  const reader = answer.body.getReader();
  // The stream never ends, so this piece can only have come from an incremental write.
  const { value } = await reader.read();
  assert.equal(new TextDecoder().decode(value), 'data: {"delta":"Hel"}\n\n');
  await reader.cancel();

  const cases = [
    [chatReply(["a", "b"]), 'data: {"delta":"a"}\n\ndata: {"delta":"b"}\n\ndata: [DONE]\n\n'],
    [sse([{ error: "overloaded" }]), 'event: error\ndata: {"error":"overloaded"}\n\n'],
    [sse([{ event: "error" }, { raw: "\n" }, { data: "{}" }]), "event: error\n\ndata: {}\n\n"],
    [sse([{ raw: 'data:{"delta":"x"}\r\n' }, { raw: "data: tail" }]), 'data:{"delta":"x"}\r\ndata: tail'],
  ];
  for (const [response, expected] of cases) {
    service.queue("/chat", response);
    const text = await (await fetch(`${service.url}/chat`, { method: "POST", body: "{}" })).text();
    assert.equal(text, expected);
  }

  service.queue("/chat", { status: 429, body: "slow down" });
  const refused = await fetch(`${service.url}/chat`, { method: "POST", body: "{}" });
  assert.equal(refused.status, 429);
});

test("a ticket is exchanged once; unknown and used tickets are refused", async (t) => {
  const service = await withService(t);
  service.addTicket("t1", { expiresIn: 20 });
  const exchange = (ticket) => fetch(`${service.url}/auth/exchange`, { method: "POST", body: JSON.stringify({ ticket }) });
  const first = await exchange("t1");
  assert.deepEqual(await first.json(), {
    accessToken: "access-t1",
    refreshToken: "refresh-t1",
    user: { email: "learner@example.com" },
    expiresIn: 20,
  });
  for (const ticket of ["t1", "t2", undefined]) {
    const refused = await exchange(ticket);
    assert.equal(refused.status, 401, `ticket ${ticket}`);
  }
});

test("stop drops hanging requests and closes the port; start reopens the same port", async (t) => {
  const service = await withService(t);
  const port = service.port;
  service.respond("/health", { hang: true });
  const hanging = fetch(`${service.url}/health`);
  await service.waitForCall("/health");
  await service.stop();
  await assert.rejects(hanging);
  await assert.rejects(fetch(`http://127.0.0.1:${port}/health`));

  await service.start();
  assert.equal(service.port, port);
  service.respond("/health", { delayMs: 150, json: { yandexAuth: true } });
  const started = Date.now();
  const answer = await fetch(`${service.url}/health`);
  assert.ok(Date.now() - started >= 140, "the delay was applied");
  assert.deepEqual(await answer.json(), { yandexAuth: true });
  await assert.rejects(service.waitForCall("/chat", { timeoutMs: 50 }), /no request to \/chat/);
});
