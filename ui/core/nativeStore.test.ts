import { describe, expect, it } from "vitest";
import { VOICE_KEY } from "../speech/voices";
import { WELCOME_KEY } from "../window/windowState";
import { ConversationHistory, ConversationStore, INDEX_KEY, RECORD_KEY_PREFIX } from "./history";
import {
  IMPORTED_KEYS,
  IMPORTED_PREFIX,
  NativeKeyValueStore,
  RETRY_FIRST_MS,
  openNativeStore,
  unsavedMemoryStore,
  type StoreCommands,
  type StoreOp,
  type StoreSnapshot,
} from "./nativeStore";
import { FAVORITES_KEY } from "./savedCorrections";
import { SETTINGS_KEY } from "./settings";
import { StorageGuard } from "./storageGuard";
import { deferred, type Deferred } from "./testing/deferred";

/** The native side as the page sees it: every write waits until the test answers it. */
function nativeSide() {
  const writes: { ops: StoreOp[]; answer: Deferred<null> }[] = [];
  const timers: { run: () => void; ms: number }[] = [];
  return {
    writes,
    timers,
    write: (ops: StoreOp[]) => {
      const answer = deferred<null>();
      writes.push({ ops, answer });
      return answer.promise;
    },
    options: {
      setTimer: (run: () => void, ms: number) => {
        const timer = { run, ms };
        timers.push(timer);
        return timer;
      },
      clearTimer: (timer: unknown) => void timers.splice(timers.indexOf(timer as (typeof timers)[0]), 1),
    },
  };
}

/** Lets queued sends and answered writes run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function store(entries: Record<string, string> = {}, refusal?: string) {
  const native = nativeSide();
  const kv = new NativeKeyValueStore(entries, native.write, refusal, native.options);
  return { kv, native };
}

describe("NativeKeyValueStore", () => {
  it("reads from memory at once and sends the changes of one task as one write, in the order they last changed", async () => {
    const { kv, native } = store({ "quelvio.settings": "{}", "quelvio.voice": '"a"' });
    kv.set("quelvio.conv.c1", "record");
    kv.set("quelvio.conv.index", "[c1]");
    kv.remove("quelvio.voice");
    kv.set("quelvio.conv.c1", "record, later");
    kv.set("quelvio.settings", "{}"); // unchanged: nothing to send
    expect(kv.get("quelvio.conv.c1")).toBe("record, later");
    expect(kv.get("quelvio.voice")).toBeNull();
    expect(native.writes).toHaveLength(0);

    await settle();
    expect(native.writes.map((w) => w.ops)).toEqual([
      [
        { key: "quelvio.conv.index", value: "[c1]" },
        { key: "quelvio.voice", remove: true },
        { key: "quelvio.conv.c1", value: "record, later" },
      ],
    ]);
    // Removing what is not stored sends nothing.
    kv.remove("quelvio.nothing");
    await settle();
    expect(native.writes).toHaveLength(1);
  });

  it("sends each change while earlier writes are on their way, every batch holding all that is not confirmed", async () => {
    const { kv, native } = store();
    kv.set("quelvio.a", "1");
    await settle();
    kv.set("quelvio.b", "1");
    await settle();
    native.writes[0].answer.resolve(null);
    await settle();
    kv.set("quelvio.c", "1");
    await settle();
    expect(native.writes.map((w) => w.ops.map((op) => op.key))).toEqual([
      ["quelvio.a"],
      ["quelvio.a", "quelvio.b"],
      ["quelvio.b", "quelvio.c"],
    ]);
    expect(kv.refused.getState()).toBe(false);
  });

  it("a refused write shows the warning, keeps every change, sends it again with the next one and clears once stored", async () => {
    const { kv, native } = store({ "quelvio.conv.index": "[]" });
    const guard = new StorageGuard(kv, kv.refused);
    const history = new ConversationHistory({ store: new ConversationStore(guard), newId: () => "c1", now: () => 5 });

    history.persist([{ id: "m1", role: "user", content: "I goed home" }], {}, null);
    await settle();
    expect(native.writes[0].ops.map((op) => op.key)).toEqual([`${RECORD_KEY_PREFIX}c1`, INDEX_KEY]);
    native.writes[0].answer.reject("database or disk is full");
    await settle();
    expect(guard.getState()).toBe(true);
    expect(kv.refusalReason.getState()).toBe("database or disk is full");
    expect(history.getState().writeRefused).toBe(true);
    // Shown from memory as if stored.
    expect(history.getState().list.map((s) => s.id)).toEqual(["c1"]);

    // A synchronous write through the guard does not take the warning away before the answer.
    guard.set("quelvio.favorites", "[]");
    expect(guard.getState()).toBe(true);
    await settle();
    expect(native.writes[1].ops.map((op) => op.key)).toEqual([`${RECORD_KEY_PREFIX}c1`, INDEX_KEY, "quelvio.favorites"]);
    native.writes[1].answer.resolve(null);
    await settle();
    expect(guard.getState()).toBe(false);
    expect(kv.refusalReason.getState()).toBeNull();
    expect(history.getState().writeRefused).toBe(false);

    // Nothing is left to send.
    kv.set("quelvio.voice", '"b"');
    await settle();
    expect(native.writes[2].ops).toEqual([{ key: "quelvio.voice", value: '"b"' }]);
  });

  it("tries refused changes again on a timer that backs off, until the disk has room", async () => {
    const { kv, native } = store();
    kv.set("quelvio.a", "1");
    await settle();
    for (const [attempt, wait] of [RETRY_FIRST_MS, RETRY_FIRST_MS * 2, RETRY_FIRST_MS * 4].entries()) {
      native.writes[attempt].answer.reject("database or disk is full");
      await settle();
      expect(native.timers.map((t) => t.ms)).toEqual([wait]);
      native.timers[0].run();
      native.timers.splice(0, 1);
      await settle();
      expect(native.writes[attempt + 1].ops).toEqual([{ key: "quelvio.a", value: "1" }]);
    }
    native.writes[3].answer.resolve(null);
    await settle();
    expect(kv.refused.getState()).toBe(false);
    expect(native.timers).toHaveLength(0);

    // A new change clears a pending retry and goes at once.
    kv.set("quelvio.b", "1");
    await settle();
    native.writes[4].answer.reject("disk I/O error");
    await settle();
    expect(native.timers).toHaveLength(1);
    expect(native.timers[0].ms).toBe(RETRY_FIRST_MS);
    kv.set("quelvio.c", "1");
    await settle();
    expect(native.timers).toHaveLength(0);
    expect(native.writes[5].ops.map((op) => op.key)).toEqual(["quelvio.b", "quelvio.c"]);
  });

  it("a store that cannot be written from the start warns at once; the first stored write clears it", async () => {
    const { kv, native } = store({ "quelvio.conv.index": "[]" }, "attempt to write a readonly database");
    const guard = new StorageGuard(kv, kv.refused);
    expect(guard.getState()).toBe(true);
    kv.set("quelvio.welcome.seen", "1");
    await settle();
    native.writes[0].answer.resolve(null);
    await settle();
    expect(guard.getState()).toBe(false);
  });
});

/** The web view's storage of an older version; any write to it fails the test. */
function oldWebStorage(items: Record<string, string>): Storage {
  const keys = Object.keys(items);
  const refuse = () => {
    throw new Error("the web view's storage must be left alone");
  };
  return {
    get length() {
      return keys.length;
    },
    key: (i: number) => keys[i] ?? null,
    getItem: (key: string) => items[key] ?? null,
    setItem: refuse,
    removeItem: refuse,
    clear: refuse,
  };
}

function commands(snapshot: Partial<StoreSnapshot>, imported?: (entries: Record<string, string>) => StoreSnapshot) {
  const calls = { imports: [] as Record<string, string>[], writes: [] as StoreOp[][] };
  const native: StoreCommands = {
    load: async () => ({ entries: {}, imported: false, writable: true, ...snapshot }),
    write: async (ops) => void calls.writes.push(ops),
    import: async (entries) => {
      calls.imports.push(entries);
      if (!imported) throw "no import expected";
      return imported(entries);
    },
  };
  return { native, calls };
}

const OLD_ITEMS = {
  "quelvio.settings": '{"vadPause":2}',
  "quelvio.conv.index": '[{"id":"c1"}]',
  "quelvio.conv.c1": '{"id":"c1"}',
  "quelvio.favorites": "[]",
  "quelvio.voice": '"af_sky"',
  "quelvio.welcome.seen": "1",
  "quelvio.auth.session": '{"accessToken":"secret"}',
  "other.app": "x",
};
const { "quelvio.auth.session": _session, "other.app": _other, ...APP_ITEMS } = OLD_ITEMS;

describe("openNativeStore", () => {
  it("imports the page's own keys of the web view's storage once, never its secrets, and uses what the store then holds", async () => {
    const { native, calls } = commands({ entries: { "quelvio.settings": "{}" } }, (entries) => ({
      entries: { ...entries, "quelvio.settings": "{}" },
      imported: true,
      writable: true,
    }));
    const kv = await openNativeStore(native, () => oldWebStorage(OLD_ITEMS));
    expect(calls.imports).toEqual([APP_ITEMS]);
    expect(kv.get("quelvio.conv.c1")).toBe('{"id":"c1"}');
    expect(kv.get("quelvio.settings")).toBe("{}");
    expect(kv.get("quelvio.auth.session")).toBeNull();
    expect(kv.refused.getState()).toBe(false);
  });

  it("passes on where a damaged file was kept, and why a store cannot be written from the start", async () => {
    const copy = "/home/l/.local/share/com.quelvio.app/store.damaged-20261215-011900.sqlite3";
    const damaged = commands({ entries: { "quelvio.voice": '"b"' }, imported: true, damagedCopy: copy }).native;
    const recovered = await openNativeStore(damaged, () => oldWebStorage({}));
    expect(recovered.damagedCopy).toBe(copy);
    expect(recovered.refused.getState()).toBe(false);

    const newer = commands({
      entries: {},
      imported: true,
      writable: false,
      error: "the history was written by a newer version of Quelvio (layout 2, this version knows 1)",
    }).native;
    const readOnly = await openNativeStore(newer, () => oldWebStorage({}));
    expect(readOnly.damagedCopy).toBeNull();
    expect(readOnly.refused.getState()).toBe(true);
    expect(readOnly.refusalReason.getState()).toMatch(/newer version of Quelvio/);
  });

  it("an imported store is used as it is: the web view's storage is not even read", async () => {
    const { native, calls } = commands({ entries: { "quelvio.voice": '"b"' }, imported: true });
    const kv = await openNativeStore(native, () => {
      throw new Error("read");
    });
    expect(calls.imports).toEqual([]);
    expect(kv.get("quelvio.voice")).toBe('"b"');
  });

  it("an import that cannot be stored is used from memory with the warning, and tried again next time", async () => {
    for (const failure of ["rejected", "not written"] as const) {
      const { native } = commands({ entries: { "quelvio.settings": "{}" }, writable: false, error: "read-only" }, () => {
        if (failure === "rejected") throw "bridge gone";
        return { entries: { "quelvio.settings": "{}" }, imported: false, writable: false, error: "read-only" };
      });
      const kv = await openNativeStore(native, () => oldWebStorage(OLD_ITEMS));
      expect(kv.get("quelvio.conv.c1"), failure).toBe('{"id":"c1"}');
      expect(kv.get("quelvio.settings"), failure).toBe("{}");
      expect(kv.refused.getState(), failure).toBe(true);
    }
  });

  it("a web view storage that cannot be read leaves the import for a later start", async () => {
    const { native, calls } = commands({ entries: { "quelvio.voice": '"b"' } });
    const kv = await openNativeStore(native, () => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(calls.imports).toEqual([]);
    expect(kv.get("quelvio.voice")).toBe('"b"');
    expect(kv.refused.getState()).toBe(false);
  });

  it("a store that cannot be loaded fails the opening; the run then keeps changes in memory only, warning", async () => {
    const native: StoreCommands = {
      load: async () => {
        throw "command not found: store_load";
      },
      write: async () => {
        throw new Error("never written");
      },
      import: async () => {
        throw new Error("never imported");
      },
    };
    await expect(openNativeStore(native, () => oldWebStorage({}))).rejects.toBe("command not found: store_load");
    const kv = unsavedMemoryStore();
    expect(kv.refused.getState()).toBe(true);
    kv.set("quelvio.voice", '"b"');
    await settle();
    expect(kv.get("quelvio.voice")).toBe('"b"');
    expect(kv.refused.getState()).toBe(true);
  });

  it("imports exactly the keys the page's modules store under", () => {
    expect([...IMPORTED_KEYS].sort()).toEqual([FAVORITES_KEY, INDEX_KEY, SETTINGS_KEY, VOICE_KEY, WELCOME_KEY].sort());
    expect(IMPORTED_PREFIX).toBe(RECORD_KEY_PREFIX);
  });
});
