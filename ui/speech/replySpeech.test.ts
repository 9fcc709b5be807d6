// The engine and the speech player together: when a streaming reply is spoken.
import { describe, expect, it } from "vitest";
import { ConversationEngine, type EngineService } from "../core/engine";
import { ConversationHistory, ConversationStore } from "../core/history";
import type { Settings } from "../core/settings";
import { memoryKeyValueStore } from "../core/stores";
import { deferred } from "../core/testing/deferred";
import { FakeOutput, clip, voiceNative } from "./speechPlaybackFakes";
import { createSpeechPlayer } from "./speechPlayer";
import { settle } from "./speechTesting";

function setup(settings: Partial<Settings>) {
  const native = voiceNative();
  native.answerAtOnce = clip(1);
  const output = new FakeOutput();
  const player = createSpeechPlayer({ kv: memoryKeyValueStore(), invoke: native.invoke, createContext: () => output });
  let piece: (text: string) => void = () => {};
  const reply = deferred<void>();
  const service: EngineService = {
    // As the practice client does: a fired handle fails the request with its reason.
    streamChat: async (_settings, _messages, onPiece, signal) => {
      piece = onPiece;
      await reply.promise;
      if (signal.aborted) throw signal.reason;
    },
    evaluateTurn: () => new Promise(() => {}),
  };
  let counter = 0;
  const newId = () => `id${++counter}`;
  const engine = new ConversationEngine({
    settings: () => ({ baseUrl: "https://s.example", token: "", ...settings }),
    service,
    hasAccessToken: async () => true,
    tts: player,
    history: new ConversationHistory({ store: new ConversationStore(memoryKeyValueStore()), newId }),
    onClearInput: () => {},
    onFailure: () => {},
    onNeedToken: () => {},
    newId,
  });
  const spoken = () => native.synth.map((entry) => entry.text);
  return { engine, output, spoken, piece: (text: string) => piece(text), end: () => reply.resolve() };
}

/** Streams the pieces and notes what had been asked for after each. */
async function stream(t: ReturnType<typeof setup>, pieces: string[]): Promise<string[][]> {
  const seen: string[][] = [];
  for (const text of pieces) {
    t.piece(text);
    await settle();
    seen.push(t.spoken());
  }
  return seen;
}

const PIECES = ["Nice to meet you", ". Where", " are you from? I", "'m from Oslo."];

describe("speaking a streaming reply", () => {
  it("on: each sentence as soon as the next one begins, the last at the reply's end, each once", async () => {
    const t = setup({ speakAsReplyArrives: true });
    const sending = t.engine.send("Hi, I'm Ana.");
    await settle();
    expect(await stream(t, PIECES)).toEqual([
      [],
      ["Nice to meet you."],
      ["Nice to meet you.", "Where are you from?"],
      ["Nice to meet you.", "Where are you from?"],
    ]);
    t.end();
    await sending;
    await settle();
    expect(t.spoken()).toEqual(["Nice to meet you.", "Where are you from?", "I'm from Oslo."]);
  });

  it.each([{}, { speakAsReplyArrives: false }])("off (%o): nothing until the reply has ended, then every sentence", async (settings) => {
    const t = setup(settings);
    const sending = t.engine.send("Hi, I'm Ana.");
    await settle();
    expect(await stream(t, PIECES)).toEqual([[], [], [], []]);
    t.end();
    await sending;
    await settle();
    expect(t.spoken()).toEqual(["Nice to meet you.", "Where are you from?", "I'm from Oslo."]);
  });

  it("on: Stop during the reply cancels what was queued and speaks nothing more", async () => {
    const t = setup({ speakAsReplyArrives: true });
    const sending = t.engine.send("Hi, I'm Ana.");
    await settle();
    await stream(t, PIECES.slice(0, 2));
    expect(t.output.log).toEqual(["start 1"]);
    t.engine.stop();
    expect(t.output.sources[0].stopped).toBe(true);
    t.piece(" are you from? I");
    t.end();
    await sending;
    await settle();
    expect(t.spoken()).toEqual(["Nice to meet you."]);
  });
});
