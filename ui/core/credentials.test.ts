import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge, type Transport } from "./bridge";
import { nativeCredentialStore } from "./credentials";

/** A native side with a keyring that can be switched off. */
function fakeNative() {
  const keyring = new Map<string, string>();
  const calls: Array<[string, unknown]> = [];
  const state = { failing: false };
  const transport: Transport = {
    async call(name, argsJson) {
      const args = JSON.parse(argsJson) as { key: string; value?: string };
      calls.push([name, args]);
      if (state.failing) return JSON.stringify({ error: "credential store unavailable: no keyring" });
      switch (name) {
        case "credential_get":
          return JSON.stringify({ ok: keyring.get(args.key) ?? null });
        case "credential_set":
          keyring.set(args.key, args.value!);
          return JSON.stringify({ ok: null });
        case "credential_remove":
          keyring.delete(args.key);
          return JSON.stringify({ ok: null });
        default:
          return JSON.stringify({ error: `command not found: ${name}` });
      }
    },
  };
  return { keyring, calls, state, store: nativeCredentialStore(createBridge(transport)) };
}

afterEach(() => vi.restoreAllMocks());

describe("nativeCredentialStore", () => {
  it("reads, writes and removes through the native commands", async () => {
    const native = fakeNative();
    expect(await native.store.get("quelvio.auth.token")).toBeNull();
    await native.store.set("quelvio.auth.token", "tok-1");
    expect(native.keyring.get("quelvio.auth.token")).toBe("tok-1");
    expect(await native.store.get("quelvio.auth.token")).toBe("tok-1");
    await native.store.remove("quelvio.auth.token");
    expect(native.keyring.has("quelvio.auth.token")).toBe(false);
    expect(native.calls).toEqual([
      ["credential_get", { key: "quelvio.auth.token" }],
      ["credential_set", { key: "quelvio.auth.token", value: "tok-1" }],
      ["credential_get", { key: "quelvio.auth.token" }],
      ["credential_remove", { key: "quelvio.auth.token" }],
    ]);
  });

  it("keeps values in memory for this run while the native store fails, and tells no one", async () => {
    const native = fakeNative();
    const consoleSpies = (["log", "info", "warn", "error", "debug"] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
    native.state.failing = true;

    expect(await native.store.get("quelvio.auth.session")).toBeNull();
    await native.store.set("quelvio.auth.session", '{"accessToken":"secret-a"}');
    await native.store.set("quelvio.auth.token", "secret-b");
    expect(await native.store.get("quelvio.auth.session")).toBe('{"accessToken":"secret-a"}');
    expect(await native.store.get("quelvio.auth.token")).toBe("secret-b");
    await native.store.remove("quelvio.auth.token");
    expect(await native.store.get("quelvio.auth.token")).toBeNull();

    for (const spy of consoleSpies) expect(spy).not.toHaveBeenCalled();
    expect(native.keyring.size).toBe(0);
    // A fresh store (the next run) sees nothing of them.
    native.state.failing = false;
    expect(await fakeNative().store.get("quelvio.auth.session")).toBeNull();
  });

  it("does not read back a value removed while the native store failed", async () => {
    const native = fakeNative();
    await native.store.set("quelvio.auth.token", "old");
    native.state.failing = true;
    await native.store.remove("quelvio.auth.token");
    native.state.failing = false;
    expect(native.keyring.get("quelvio.auth.token")).toBe("old");
    expect(await native.store.get("quelvio.auth.token")).toBeNull();
  });

  it("asks a store that failed no more in this run: one stuck keyring costs one wait", async () => {
    const native = fakeNative();
    native.state.failing = true;
    expect(await native.store.get("quelvio.auth.session")).toBeNull();
    native.state.failing = false;
    native.keyring.set("quelvio.auth.token", "stored natively");

    expect(await native.store.get("quelvio.auth.token")).toBeNull();
    await native.store.set("quelvio.auth.token", "memory-only");
    expect(await native.store.get("quelvio.auth.token")).toBe("memory-only");
    expect(native.calls).toEqual([["credential_get", { key: "quelvio.auth.session" }]]);
    expect(native.keyring.get("quelvio.auth.token")).toBe("stored natively");
  });

  it("reads one at a time, so reads made together wait for one failure only", async () => {
    let answer: (text: string) => void = () => {};
    const calls: string[] = [];
    const transport: Transport = {
      call(name, argsJson) {
        calls.push(`${name} ${argsJson}`);
        return new Promise((resolve) => (answer = resolve));
      },
    };
    const store = nativeCredentialStore(createBridge(transport));
    const reads = [store.get("quelvio.auth.session"), store.get("quelvio.auth.token"), store.get("quelvio.auth.session")];
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    answer(JSON.stringify({ error: "the credential store did not answer in time" }));
    expect(await Promise.all(reads)).toEqual([null, null, null]);
    expect(calls).toEqual(['credential_get {"key":"quelvio.auth.session"}']);
  });

  it("tells when a written value lives in memory only", async () => {
    const native = fakeNative();
    await native.store.set("quelvio.auth.session", "{}");
    expect(native.store.keptInMemory.getState()).toBe(false);
    native.state.failing = true;
    await native.store.remove("quelvio.auth.token");
    expect(native.store.keptInMemory.getState()).toBe(false);
    await native.store.set("quelvio.auth.session", '{"accessToken":"a"}');
    expect(native.store.keptInMemory.getState()).toBe(true);
  });
});
