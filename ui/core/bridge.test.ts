import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, LateAnswers, nativeTransport, pendingCall } from "./bridge";

type Handler = { postMessage(message: string): Promise<unknown> };

/** Installs a script message handler on the global object, as the web view does. */
function installHandler(postMessage: Handler["postMessage"]): void {
  (globalThis as unknown as { webkit?: unknown }).webkit = { messageHandlers: { quelvio: { postMessage } } };
}

afterEach(() => {
  delete (globalThis as unknown as { webkit?: unknown }).webkit;
  vi.useRealTimers();
});

describe("the native transport", () => {
  it("takes an answer given as the reply itself, and one that follows a pending reply", async () => {
    const late = new LateAnswers();
    const posted: string[] = [];
    installHandler(async (message) => {
      posted.push(message);
      if (message.startsWith("nope")) return '{"error":"command not found: nope"}';
      return '{"pending":7}';
    });
    const bridge = createBridge(nativeTransport(late));

    await expect(bridge.invoke("nope" as "app_config", {})).rejects.toBe("command not found: nope");
    const config = bridge.invoke("current_deep_links", {});
    await Promise.resolve();
    late.settle(7, '{"ok":["quelvio://auth/callback?ticket=t"]}');
    await expect(config).resolves.toEqual(["quelvio://auth/callback?ticket=t"]);
    expect(posted).toEqual(["nope\n{}", "current_deep_links\n{}"]);
  });

  it("gets an answer that arrived before the pending reply was read", async () => {
    const late = new LateAnswers();
    installHandler(async () => {
      late.settle(3, '{"error":"the credential store did not answer in time"}');
      return '{"pending":3}';
    });
    const bridge = createBridge(nativeTransport(late));
    await expect(bridge.invoke("credential_get", { key: "quelvio.auth.token" })).rejects.toBe(
      "the credential store did not answer in time",
    );
  });

  it("keeps interleaved late answers apart, whatever order they come in", async () => {
    const late = new LateAnswers();
    let next = 0;
    installHandler(async () => `{"pending":${++next}}`);
    const bridge = createBridge(nativeTransport(late));
    const calls = [1, 2, 3].map((n) => bridge.invoke("synthesize", { text: `t${n}`, sid: n }));
    await Promise.resolve();
    await Promise.resolve();
    for (const id of [3, 1, 2]) late.settle(id, `{"ok":{"samples":[${id}],"sample_rate":24000}}`);
    const results = await Promise.all(calls);
    expect(results.map((r) => r.samples[0])).toEqual([1, 2, 3]);
  });

  it("rejects a reply that is not text", async () => {
    installHandler(async () => undefined);
    const bridge = createBridge(nativeTransport(new LateAnswers()));
    await expect(bridge.invoke("app_config", {})).rejects.toBe("malformed answer to app_config");
  });
});

describe("late answers", () => {
  it("drops an answer nobody claims within a minute (a call of a page since reloaded)", async () => {
    vi.useFakeTimers();
    const late = new LateAnswers();
    late.settle(9, '{"ok":null}');
    await expect(late.wait(9)).resolves.toBe('{"ok":null}');

    late.settle(10, '{"ok":"big"}');
    vi.advanceTimersByTime(61_000);
    let settled = false;
    void late.wait(10).then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
  });

  it("reads the call number only from a pending reply", () => {
    const cases: Array<[string, number | null]> = [
      ['{"pending":12}', 12],
      ['{"pending":"12"}', null],
      ['{"pending":1.5}', null],
      ['{"pending":', null],
      ['{"ok":{"pending":3}}', null],
      ['{"error":"x"}', null],
    ];
    for (const [reply, id] of cases) expect(pendingCall(reply), reply).toBe(id);
  });
});
