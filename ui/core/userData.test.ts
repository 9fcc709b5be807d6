import { describe, expect, it } from "vitest";
import { ConversationEngine, silentSpeech, type EngineService } from "./engine";
import { ConversationHistory, ConversationStore, INDEX_KEY } from "./history";
import type { Evaluation } from "./practiceClient";
import { FAVORITES_KEY, SavedCorrectionStore, SavedCorrections } from "./savedCorrections";
import { StorageGuard } from "./storageGuard";
import { memoryKeyValueStore } from "./stores";
import { NOTHING_TO_DELETE, clearUserData, hasUserData } from "./userData";

const evaluation: Evaluation = { original: "x", corrected: "x", issues: [] };

function page(initial: Record<string, string> = {}) {
  const kv = memoryKeyValueStore(initial);
  const guard = new StorageGuard(kv);
  let counter = 0;
  const newId = () => `id${++counter}`;
  const history = new ConversationHistory({ store: new ConversationStore(guard), newId });
  const saved = new SavedCorrections(new SavedCorrectionStore(guard));
  const replies: Array<() => void> = [];
  const service: EngineService = {
    streamChat: (_s, _m, onPiece) =>
      new Promise<void>((resolve) =>
        replies.push(() => {
          onPiece("reply");
          resolve();
        }),
      ),
    evaluateTurn: async () => evaluation,
  };
  const engine = new ConversationEngine({
    settings: () => ({ baseUrl: "https://s.example", token: "t" }),
    service,
    hasAccessToken: async () => true,
    tts: silentSpeech,
    history,
    onClearInput: () => {},
    onFailure: () => {},
    onNeedToken: () => {},
    newId,
  });
  return { kv, history, saved, engine, replies, owners: { history, saved, engine } };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("deleting the learner's data", () => {
  it("reports nothing to delete and changes nothing when there is nothing", () => {
    const p = page({ "quelvio.welcome.seen": "1" });
    const id = p.history.currentId;
    expect(hasUserData(p.owners)).toBe(false);
    expect(clearUserData(p.owners)).toBe(NOTHING_TO_DELETE);
    expect(p.history.currentId).toBe(id);
    expect([...p.kv.data.keys()]).toEqual(["quelvio.welcome.seen"]);
  });

  it.each([
    {
      name: "a stored conversation",
      make: (p: ReturnType<typeof page>) => p.history.persist([{ id: "m", role: "user", content: "hi" }], {}, null),
    },
    { name: "a saved correction", make: (p: ReturnType<typeof page>) => p.saved.toggle("m", "c", evaluation) },
  ])("counts $name as user data", ({ make }) => {
    const p = page();
    make(p);
    expect(hasUserData(p.owners)).toBe(true);
  });

  it("empties the sidebar, the saved list and the thread, keeps other keys, and moves to a fresh conversation", async () => {
    const p = page({ "quelvio.settings": "{}", "quelvio.voice": "3" });
    const sending = p.engine.send("Hello");
    await flush();
    expect(hasUserData(p.owners)).toBe(true);
    p.replies[0]();
    await sending;
    p.saved.toggle(p.engine.getState().messages[0].id, p.history.currentId, evaluation);
    const before = p.history.currentId;

    expect(clearUserData(p.owners)).toBeNull();
    expect(p.history.getState().list).toEqual([]);
    expect(p.saved.getState()).toEqual([]);
    expect(p.engine.getState().messages).toEqual([]);
    expect(p.history.currentId).not.toBe(before);
    expect(p.engine.getState().conversationId).toBe(p.history.currentId);
    expect([...p.kv.data.keys()].sort()).toEqual(["quelvio.settings", "quelvio.voice"]);
  });

  it("a turn still running when everything is deleted does not write its conversation back", async () => {
    const p = page();
    const sending = p.engine.send("Hello");
    await flush();
    clearUserData(p.owners);
    p.replies[0]();
    await sending;
    await flush();
    expect(p.kv.get(INDEX_KEY)).toBeNull();
    expect(p.kv.get(FAVORITES_KEY)).toBeNull();
    expect(p.history.getState().list).toEqual([]);
  });
});
