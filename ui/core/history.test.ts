import { describe, expect, it } from "vitest";
import {
  ConversationHistory,
  ConversationStore,
  INDEX_KEY,
  conversationMarkdown,
  conversationTitle,
  exportFileName,
  recordKey,
  type Conversation,
} from "./history";
import type { Evaluation } from "./practiceClient";
import { FAVORITES_KEY, SavedCorrectionStore, SavedCorrections } from "./savedCorrections";
import { StorageGuard } from "./storageGuard";
import { memoryKeyValueStore, type KeyValueStore } from "./stores";

/** A key-value store whose writes can be refused, as a full storage does. */
function refusableStore(initial: Record<string, string> = {}) {
  const inner = memoryKeyValueStore(initial);
  const store = {
    data: inner.data,
    refuse: (_key: string) => false,
    get: (key: string) => inner.get(key),
    set(key: string, value: string) {
      if (store.refuse(key)) throw new DOMException("quota exceeded", "QuotaExceededError");
      inner.set(key, value);
    },
    remove: (key: string) => inner.remove(key),
  };
  return store;
}

function setup(kv: KeyValueStore = memoryKeyValueStore()) {
  let now = 1000;
  let ids = 0;
  const guard = new StorageGuard(kv);
  const store = new ConversationStore(guard, () => now);
  const history = new ConversationHistory({ store, newId: () => `c${++ids}`, now: () => now });
  return { kv, guard, store, history, setNow: (t: number) => (now = t) };
}

const user = (id: string, content: string) => ({ id, role: "user" as const, content });
const partner = (id: string, content: string) => ({ id, role: "assistant" as const, content });

const evaluation = (issues: Evaluation["issues"] = []): Evaluation => ({
  original: "I goed home",
  corrected: "I went home",
  issues,
});

describe("titles and file names", () => {
  const starter = "Hi! Could you suggest a topic and ask me a question to get us started?";
  it.each([
    { messages: [user("1", starter)], title: "Hi! Could you suggest a topic and ask me a quest…" },
    { messages: [user("1", "x".repeat(48))], title: "x".repeat(48) },
    { messages: [user("1", "y".repeat(49))], title: "y".repeat(48) + "…" },
    { messages: [partner("0", "Hello!"), user("1", "  padded  "), user("2", "second")], title: "padded" },
    { messages: [partner("0", "Hello!")], title: "New conversation" },
    { messages: [user("1", "   ")], title: "New conversation" },
  ])("title $title", ({ messages, title }) => {
    expect(conversationTitle(messages)).toBe(title);
  });

  it.each([
    ["Hi! Could you suggest a topic and ask me a quest…", "Hi_Could_you_suggest_a_topic_and_ask_me_.md"],
    ["New conversation", "New_conversation.md"],
    ["Привет мир", "_.md"],
    ["keep_these-chars 123", "keep_these-chars_123.md"],
    ["", "conversation.md"],
  ])("file name of %j is %s", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });
});

describe("Markdown export", () => {
  it("writes the heading, each message and the corrections of learner turns with issues", () => {
    const record: Conversation = {
      id: "c1",
      title: "Trip",
      createdAt: 1,
      updatedAt: 2,
      messages: [
        user("u1", "I goed home"),
        partner("a1", "Nice!\nWhat did you do?"),
        user("u2", "Nothing *special*"),
        user("u3", "Not evaluated"),
      ],
      evaluations: {
        u1: evaluation([
          { type: "grammar", severity: "high", span: "goed", suggestion: "went", explanation: "Irregular past." },
          { type: "naturalness", severity: "low", span: "home", suggestion: "", explanation: "Fine." },
        ]),
        u2: evaluation([]),
      },
    };
    expect(conversationMarkdown(record)).toBe(
      [
        "# Trip",
        "",
        "**You:** I goed home",
        "> Corrected: I went home",
        "> - (grammar) goed → went: Irregular past.",
        "> - (naturalness) home → : Fine.",
        "",
        "**Quelvio:** Nice!",
        "What did you do?",
        "",
        "**You:** Nothing *special*",
        "",
        "**You:** Not evaluated",
        "",
      ].join("\n"),
    );
  });
});

describe("conversation history", () => {
  it("stores a conversation on its first persist with a title, and keeps title and creation time afterwards", () => {
    const { kv, history, setNow } = setup();
    const id = history.currentId;
    history.persist([], {}, null);
    expect(kv.get(INDEX_KEY)).toBeNull();

    history.persist([user("u1", "Hello there"), { ...partner("a1", "Hi"), streaming: true }], {}, "Prompt.");
    const first = JSON.parse(kv.get(recordKey(id))!);
    expect(Object.keys(first)).toEqual(["id", "title", "createdAt", "updatedAt", "messages", "evaluations", "systemPrompt"]);
    expect(first).toEqual({
      id,
      title: "Hello there",
      createdAt: 1000,
      updatedAt: 1000,
      messages: [user("u1", "Hello there"), partner("a1", "Hi")],
      evaluations: {},
      systemPrompt: "Prompt.",
    });

    setNow(2000);
    history.persist([user("u0", "Other first words"), partner("a1", "Hi")], { u0: evaluation() }, null);
    const second = history.loadAll()[0];
    expect(second).toMatchObject({ title: "Hello there", createdAt: 1000, updatedAt: 2000, evaluations: { u0: evaluation() } });
    expect("systemPrompt" in second).toBe(false);
    expect(history.getState().list).toEqual([{ id, title: "Hello there", createdAt: 1000, updatedAt: 2000 }]);
  });

  it("lists latest first, moves renamed and reopened conversations to the top, and keeps a new title", () => {
    const { history, setNow } = setup();
    const ids: string[] = [];
    for (const [i, text] of ["one", "two", "three"].entries()) {
      setNow(100 + i);
      history.startNew();
      ids.push(history.currentId);
      history.persist([user(`u${i}`, text)], {}, null);
    }
    const titles = () => history.getState().list.map((s) => s.title);
    expect(titles()).toEqual(["three", "two", "one"]);

    setNow(200);
    history.rename(ids[0], "   ");
    expect(titles()).toEqual(["Untitled", "three", "two"]);
    setNow(201);
    history.rename(ids[1], "  Second  ");
    expect(titles()).toEqual(["Second", "Untitled", "three"]);

    setNow(300);
    const record = history.open(ids[0])!;
    expect(history.currentId).toBe(ids[0]);
    history.persist(record.messages, record.evaluations, null);
    expect(titles()).toEqual(["Untitled", "Second", "three"]);
    expect(history.getState().list[0].updatedAt).toBe(300);
  });

  it("keeps the stored order for equal update times", () => {
    const summaries = [
      { id: "a", title: "A", createdAt: 1, updatedAt: 5 },
      { id: "b", title: "B", createdAt: 1, updatedAt: 9 },
      { id: "c", title: "C", createdAt: 1, updatedAt: 5 },
      { id: "d", title: "D", createdAt: 1, updatedAt: 5 },
      { id: "f", title: "F", createdAt: 1, updatedAt: 6 },
    ];
    const { store } = setup(memoryKeyValueStore({ [INDEX_KEY]: JSON.stringify(summaries) }));
    expect(store.list().map((s) => s.id)).toEqual(["b", "f", "a", "c", "d"]);
  });

  it("writes a deleted shown conversation again as a new record on its next store", () => {
    const { kv, history, setNow } = setup();
    const id = history.currentId;
    history.persist([user("u1", "First")], {}, null);
    history.rename(id, "Renamed");
    history.remove(id);
    expect(kv.get(recordKey(id))).toBeNull();
    expect(history.getState().list).toEqual([]);
    setNow(5000);
    history.persist([user("u1", "First"), partner("a1", "Reply")], {}, null);
    expect(history.getState().list).toEqual([{ id, title: "First", createdAt: 5000, updatedAt: 5000 }]);
  });

  it("clears every conversation and moves to a fresh id", () => {
    const { kv, history } = setup(memoryKeyValueStore({ "quelvio.welcome.seen": "1", "other.key": "x" }));
    const first = history.currentId;
    history.persist([user("u1", "a")], {}, null);
    history.startNew();
    history.persist([user("u2", "b")], {}, null);
    history.clearAll();
    expect(history.getState().list).toEqual([]);
    expect(history.currentId).not.toBe(first);
    expect([...(kv as ReturnType<typeof memoryKeyValueStore>).data.keys()].sort()).toEqual(["other.key", "quelvio.welcome.seen"]);
  });

  it.each([
    { name: "does not parse", index: "{oops" },
    { name: "is not an array", index: '{"id":"x"}' },
  ])("an index that $name lists nothing, and the next write starts from an empty list", ({ index }) => {
    const { kv, history } = setup(memoryKeyValueStore({ [INDEX_KEY]: index, [recordKey("old")]: '{"id":"old","messages":[]}' }));
    expect(history.getState().list).toEqual([]);
    history.persist([user("u1", "new")], {}, null);
    expect(history.getState().list.map((s) => s.title)).toEqual(["new"]);
    expect(kv.get(recordKey("old"))).not.toBeNull();
  });

  it("treats a missing or unreadable record as none everywhere", () => {
    const index = ["bad", "gone", "null", "good"].map((id, i) => ({ id, title: id, createdAt: 1, updatedAt: 10 - i }));
    const good: Conversation = { id: "good", title: "good", createdAt: 1, updatedAt: 7, messages: [user("u", "hi")], evaluations: {} };
    const { history, kv } = setup(
      memoryKeyValueStore({
        [INDEX_KEY]: JSON.stringify(index),
        [recordKey("bad")]: "{not json",
        [recordKey("null")]: "null",
        [recordKey("good")]: JSON.stringify(good),
      }),
    );
    expect(history.loadAll().map((r) => r.id)).toEqual(["good"]);
    const shown = history.currentId;
    for (const id of ["bad", "gone", "null"]) {
      expect(history.open(id)).toBeNull();
      expect(history.exportMarkdown(id)).toBeNull();
      history.rename(id, "New name");
      expect(kv.get(recordKey(id))).toBe(id === "bad" ? "{not json" : id === "null" ? "null" : null);
    }
    // The shown conversation keeps being stored under its own id.
    expect(history.currentId).toBe(shown);
    expect(history.exportMarkdown("good")).toBe("# good\n\n**You:** hi\n");
  });
});

describe("a storage that refuses writes", () => {
  it("loses nothing already stored and raises the warning until a write succeeds again", () => {
    const kv = refusableStore();
    const { guard, history } = setup(kv);
    const id = history.currentId;
    history.persist([user("u1", "kept")], {}, null);
    const storedRecord = kv.get(recordKey(id));
    const storedIndex = kv.get(INDEX_KEY);
    expect(history.getState().writeRefused).toBe(false);

    kv.refuse = () => true;
    history.persist([user("u1", "kept"), partner("a1", "too big")], {}, null);
    expect(kv.get(recordKey(id))).toBe(storedRecord);
    expect(kv.get(INDEX_KEY)).toBe(storedIndex);
    expect(history.getState().writeRefused).toBe(true);
    expect(guard.getState()).toBe(true);

    kv.refuse = () => false;
    history.persist([user("u1", "kept"), partner("a1", "fits now")], {}, null);
    expect(history.getState().writeRefused).toBe(false);
    expect(history.loadAll()[0].messages).toHaveLength(2);
  });

  it("keeps a record whose index write was refused, and a conversation whose removal could not be recorded", () => {
    const kv = refusableStore();
    const { history } = setup(kv);
    const first = history.currentId;
    history.persist([user("u1", "first")], {}, null);

    history.startNew();
    const second = history.currentId;
    kv.refuse = (key) => key === INDEX_KEY;
    history.persist([user("u2", "second")], {}, null);
    expect(kv.get(recordKey(second))).not.toBeNull();
    expect(history.getState().list.map((s) => s.id)).toEqual([first]);
    expect(history.getState().writeRefused).toBe(true);

    history.remove(first);
    expect(history.getState().list.map((s) => s.id)).toEqual([first]);
    expect(history.open(first)?.messages).toEqual([user("u1", "first")]);
  });

  it("leaves the saved corrections as they were and shares the warning", () => {
    const kv = refusableStore();
    const guard = new StorageGuard(kv);
    const saved = new SavedCorrections(new SavedCorrectionStore(guard), () => 1);
    saved.toggle("m1", "c1", evaluation());
    kv.refuse = () => true;
    saved.toggle("m2", "c1", evaluation());
    saved.toggle("m1", "c1", evaluation());
    expect(saved.getState().map((s) => s.id)).toEqual(["m1"]);
    expect(guard.getState()).toBe(true);
  });
});

describe("saved corrections", () => {
  it("toggles a correction on and off, newest first, and keeps it when its conversation is deleted", () => {
    let now = 10;
    const kv = memoryKeyValueStore();
    const { history } = setup(kv);
    const saved = new SavedCorrections(new SavedCorrectionStore(kv), () => now);
    const convId = history.currentId;
    history.persist([user("m1", "hi"), user("m2", "there")], {}, null);

    saved.toggle("m1", convId, evaluation());
    now = 20;
    saved.toggle("m2", convId, evaluation());
    expect(saved.getState()).toEqual([
      { id: "m2", convId, evaluation: evaluation(), createdAt: 20 },
      { id: "m1", convId, evaluation: evaluation(), createdAt: 10 },
    ]);
    expect(saved.isFavorite("m1")).toBe(true);

    history.remove(convId);
    saved.toggle("m2", convId, evaluation());
    expect(saved.getState().map((s) => s.id)).toEqual(["m1"]);
    expect(saved.isFavorite("m2")).toBe(false);
    saved.clearAll();
    expect(saved.getState()).toEqual([]);
    expect(kv.get(FAVORITES_KEY)).toBeNull();
  });

  it.each(["{bad", '{"id":"x"}', "7", '[null, 3, {"no":"id"}]'])("a stored value %j gives an empty list", (value) => {
    const store = new SavedCorrectionStore(memoryKeyValueStore({ [FAVORITES_KEY]: value }));
    expect(store.list()).toEqual([]);
    expect(store.has("x")).toBe(false);
  });
});

describe("stored values of the wrong shape", () => {
  const summary = (id: string, updatedAt = 5) => ({ id, title: id.toUpperCase(), createdAt: 1, updatedAt });
  const record = (id: string): Conversation => ({
    id,
    title: id.toUpperCase(),
    createdAt: 1,
    updatedAt: 5,
    messages: [user(`${id}-u`, "hi")],
    evaluations: {},
  });

  const badSummaries = [
    { name: "a title that is an object", entry: { ...summary("t"), title: { text: "T" } } },
    { name: "an update time in words", entry: { ...summary("w"), updatedAt: "yesterday" } },
    { name: "an update time as a numeric text", entry: { ...summary("n"), updatedAt: "7" } },
    { name: "a time no date can show", entry: { ...summary("x"), createdAt: 1e300 } },
    { name: "no title", entry: { id: "m", createdAt: 1, updatedAt: 2 } },
    { name: "an id that is a number", entry: { ...summary("q"), id: 12 } },
    { name: "null", entry: null },
  ];

  it("index entries are left out and counted once each; every write of the index keeps them; clearing removes their records", () => {
    const index = [summary("good"), ...badSummaries.map((b) => b.entry)];
    const kv = memoryKeyValueStore({
      [INDEX_KEY]: JSON.stringify(index),
      [recordKey("good")]: JSON.stringify(record("good")),
      [recordKey("t")]: JSON.stringify(record("t")),
    });
    const { history, guard } = setup(kv);
    expect(history.getState().list.map((s) => s.id)).toEqual(["good"]);
    expect(history.getState().unreadable).toBe(badSummaries.length);

    history.persist([user("u1", "new one")], {}, null);
    history.rename("good", "Renamed");
    history.remove(history.currentId);
    history.refresh();
    expect(history.getState().list.map((s) => s.title)).toEqual(["Renamed"]);
    expect(guard.unreadable.getState()).toBe(badSummaries.length);
    const stored = JSON.parse(kv.get(INDEX_KEY)!);
    expect(stored.slice(1)).toEqual(badSummaries.map((b) => b.entry));

    history.clearAll();
    expect(kv.get(recordKey("t"))).toBeNull();
    expect(kv.get(INDEX_KEY)).toBeNull();
  });

  it.each([
    { name: "a title that is an object", change: { title: {} } },
    { name: "an update time in words", change: { updatedAt: "yesterday" } },
    { name: "messages that are not a list", change: { messages: "hi" } },
    { name: "a message whose content is an object", change: { messages: [{ id: "u", role: "user", content: { t: 1 } }] } },
    { name: "a message of an unknown role", change: { messages: [{ id: "u", role: "system", content: "x" }] } },
    { name: "evaluations that are a list", change: { evaluations: [] } },
    { name: "a partner prompt that is a number", change: { systemPrompt: 3 } },
  ])("a record with $name gives none everywhere, is counted and left as stored", ({ change }) => {
    const text = JSON.stringify({ ...record("r"), ...change });
    const kv = memoryKeyValueStore({ [INDEX_KEY]: JSON.stringify([summary("r")]), [recordKey("r")]: text });
    const { history } = setup(kv);
    expect(history.getState().list.map((s) => s.id)).toEqual(["r"]);
    expect(history.open("r")).toBeNull();
    expect(history.loadAll()).toEqual([]);
    expect(history.exportMarkdown("r")).toBeNull();
    history.rename("r", "New");
    expect(history.getState().unreadable).toBe(1);
    expect(kv.get(recordKey("r"))).toBe(text);
  });

  it("a record without evaluations opens with none; a stored evaluation that cannot be shown comes apart with its problem", () => {
    const { evaluations: _, ...plain } = record("p");
    const kv = memoryKeyValueStore({
      [recordKey("p")]: JSON.stringify(plain),
      [recordKey("e")]: JSON.stringify({ ...record("e"), evaluations: { "e-u": { original: "hi" }, other: evaluation() } }),
    });
    const { history } = setup(kv);
    expect(history.open("p")).toEqual({ ...plain, evaluations: {} });
    expect(history.open("e")).toEqual({
      ...record("e"),
      evaluations: { other: evaluation() },
      unreadableEvaluations: { "e-u": "unreadable answer: issues is not a list" },
    });
    expect(history.getState().unreadable).toBe(0);
  });

  it("saved corrections that cannot be read are left out, counted, and kept when the list is written", () => {
    const bad = [
      { id: "b1", convId: "c", evaluation: { original: "x", issues: [null] }, createdAt: 1 },
      { id: "b2", convId: 4, evaluation: evaluation(), createdAt: 1 },
      { id: "b3", convId: "c", evaluation: evaluation(), createdAt: "today" },
    ];
    const kv = memoryKeyValueStore({
      [FAVORITES_KEY]: JSON.stringify([{ id: "g", convId: "c", evaluation: evaluation(), createdAt: 2 }, ...bad]),
    });
    const guard = new StorageGuard(kv);
    const saved = new SavedCorrections(new SavedCorrectionStore(guard), () => 3);
    expect(saved.getState().map((s) => s.id)).toEqual(["g"]);
    saved.toggle("m", "c", evaluation());
    saved.remove("g");
    expect(saved.getState().map((s) => s.id)).toEqual(["m"]);
    expect(guard.unreadable.getState()).toBe(3);
    expect(JSON.parse(kv.get(FAVORITES_KEY)!).slice(1)).toEqual(bad);
  });
});

describe("mending the index after a damaged store was read back", () => {
  const record = (id: string, updatedAt: number): Conversation => ({
    id,
    title: `Title ${id}`,
    createdAt: 1,
    updatedAt,
    messages: [user(`${id}-u`, "hi")],
    evaluations: {},
  });
  const summaryOf = ({ id, title, createdAt, updatedAt }: Conversation) => ({ id, title, createdAt, updatedAt });

  it("lists every record that survived and none that was lost, keeping entries it cannot read", () => {
    const [a, b, c] = [record("a", 30), record("b", 20), record("c", 10)];
    const unreadable = { id: 7, title: "?" };
    // "b" lost its record; "c" survived but its index entry did not.
    const kv = memoryKeyValueStore({
      [INDEX_KEY]: JSON.stringify([summaryOf(a), summaryOf(b), unreadable]),
      [recordKey("a")]: JSON.stringify(a),
      [recordKey("c")]: JSON.stringify(c),
      "quelvio.favorites": "[]",
    });
    const { store, history } = setup(kv);
    expect(store.mendIndex([...kv.data.keys()])).toBe(true);
    history.refresh();
    expect(history.getState().list.map((s) => s.id)).toEqual(["a", "c"]);
    expect(JSON.parse(kv.get(INDEX_KEY)!)).toEqual([summaryOf(c), summaryOf(a), unreadable]);
    expect(history.open("c")?.messages).toEqual(c.messages);

    // Nothing to mend: nothing written.
    expect(store.mendIndex([...kv.data.keys()])).toBe(false);
  });

  it("rebuilds a lost index from the records", () => {
    const [a, b] = [record("a", 30), record("b", 20)];
    const kv = memoryKeyValueStore({ [recordKey("a")]: JSON.stringify(a), [recordKey("b")]: JSON.stringify(b) });
    const { store, history } = setup(kv);
    expect(history.getState().list).toEqual([]);
    store.mendIndex([...kv.data.keys()]);
    history.refresh();
    expect(history.getState().list.map((s) => s.id)).toEqual(["a", "b"]);
  });
});
