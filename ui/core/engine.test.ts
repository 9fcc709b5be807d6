import { describe, expect, it, vi } from "vitest";
import { BASE_PARTNER_PROMPT, ConversationEngine, STARTERS, composePartnerPrompt, type EngineService } from "./engine";
import { ConversationHistory, ConversationStore, recordKey, type Conversation } from "./history";
import { newId } from "./ids";
import { PracticeClient, PracticeServiceError, type Evaluation, type Role } from "./practiceClient";
import type { Settings } from "./settings";
import { memoryKeyValueStore } from "./stores";
import { deferred } from "./testing/deferred";

type Turns = ReadonlyArray<{ role: Role; content: string }>;

/** A practice service whose replies and evaluations the test finishes by hand. */
function fakeService() {
  const chats: Array<{
    messages: Turns;
    prompt: string | null | undefined;
    signal: AbortSignal;
    piece: (t: string) => void;
    end: () => void;
    fail: (e: unknown) => void;
  }> = [];
  const evals: Array<{ text: string; context: Turns; signal: AbortSignal; answer: (e: Evaluation) => void; fail: (e: unknown) => void }> =
    [];
  const service: EngineService = {
    streamChat(_settings, messages, onPiece, signal, prompt) {
      const done = deferred<void>();
      chats.push({ messages: [...messages], prompt, signal, piece: onPiece, end: () => done.resolve(), fail: done.reject });
      return done.promise;
    },
    evaluateTurn(_settings, text, context, signal) {
      const done = deferred<Evaluation>();
      evals.push({ text, context: [...context], signal, answer: done.resolve, fail: done.reject });
      return done.promise;
    },
  };
  return { service, chats, evals };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

const evaluation = (original: string): Evaluation => ({ original, corrected: original, issues: [] });

function setup(options: { settings?: Partial<Settings>; token?: boolean; stored?: Conversation[] } = {}) {
  const kv = memoryKeyValueStore();
  let now = 1000;
  let counter = 0;
  const makeId = () => `id${++counter}`;
  const store = new ConversationStore(kv, () => now);
  for (const record of options.stored ?? []) store.save(record);
  const history = new ConversationHistory({ store, newId: makeId, now: () => now });
  const { service, chats, evals } = fakeService();
  const tts = { stop: vi.fn(), speakReply: vi.fn(), speakReplySoFar: vi.fn(), speakCorrection: vi.fn() };
  const calls = { onClearInput: vi.fn(), onFailure: vi.fn(), onNeedToken: vi.fn() };
  const settings: Settings = { baseUrl: "https://s.example", token: "", ...options.settings };
  const hasAccessToken = vi.fn(async () => options.token ?? true);
  const engine = new ConversationEngine({
    settings: () => settings,
    service,
    hasAccessToken,
    tts,
    history,
    newId: makeId,
    ...calls,
  });
  const stored = (id: string): Conversation | null => {
    const text = kv.get(recordKey(id));
    return text === null ? null : JSON.parse(text);
  };
  return { engine, history, chats, evals, tts, calls, stored, hasAccessToken, settings, setNow: (t: number) => (now = t) };
}

const shown = (engine: ConversationEngine) =>
  engine.getState().messages.map(({ role, content, streaming }) => ({ role, content, streaming }));

describe("a turn", () => {
  it("streams the reply beside the evaluation; replaced messages only, stored when settled", async () => {
    const t = setup();
    const convId = t.history.currentId;
    const sending = t.engine.send("  I goed home  ");
    await flush();

    const [learner, partnerStart] = t.engine.getState().messages;
    expect(shown(t.engine)).toEqual([
      { role: "user", content: "I goed home", streaming: undefined },
      { role: "assistant", content: "", streaming: true },
    ]);
    expect(t.engine.getState().busy).toBe(true);
    expect(t.engine.getState().evals).toEqual({ [learner.id]: { status: "loading" } });
    expect(t.calls.onClearInput).toHaveBeenCalledTimes(1);
    expect(t.tts.stop).toHaveBeenCalledTimes(1);
    expect(t.chats[0].messages).toEqual([learner]);
    expect(t.evals[0]).toMatchObject({ text: "I goed home", context: [] });
    expect(t.chats[0].signal).toBe(t.evals[0].signal);
    expect(t.engine.turnController?.signal).toBe(t.chats[0].signal);

    t.chats[0].piece("Oh, ");
    t.chats[0].piece("nice!");
    const during = t.engine.getState().messages;
    expect(during[0]).toBe(learner);
    expect(during[1]).not.toBe(partnerStart);
    expect(during[1].content).toBe("Oh, nice!");
    expect(t.stored(convId)).toBeNull();

    t.chats[0].end();
    await sending;
    expect(t.engine.getState().busy).toBe(false);
    expect(t.engine.getState().messages[1]).toMatchObject({ content: "Oh, nice!", streaming: false });
    expect(t.tts.speakReply).toHaveBeenCalledWith("Oh, nice!");
    expect(t.stored(convId)).toMatchObject({
      title: "I goed home",
      messages: [
        { id: learner.id, role: "user", content: "I goed home" },
        { id: partnerStart.id, role: "assistant", content: "Oh, nice!" },
      ],
      evaluations: {},
    });

    t.setNow(2000);
    t.evals[0].answer(evaluation("I goed home"));
    await flush();
    expect(t.engine.getState().evals[learner.id]).toEqual({ status: "done", result: evaluation("I goed home") });
    expect(t.tts.speakCorrection).toHaveBeenCalledWith(evaluation("I goed home"));
    expect(t.stored(convId)).toMatchObject({ updatedAt: 2000, evaluations: { [learner.id]: evaluation("I goed home") } });
  });

  it("speaks an evaluation that arrives first at once, and stores the turn only when the reply ends", async () => {
    const t = setup();
    const convId = t.history.currentId;
    const sending = t.engine.send("Hello");
    await flush();
    t.evals[0].answer(evaluation("Hello"));
    await flush();
    expect(t.tts.speakCorrection).toHaveBeenCalledTimes(1);
    expect(t.tts.speakReply).not.toHaveBeenCalled();
    expect(t.stored(convId)).toBeNull();
    t.chats[0].piece("Hi!");
    t.chats[0].end();
    await sending;
    const learnerId = t.engine.getState().messages[0].id;
    expect(t.stored(convId)?.evaluations).toEqual({ [learnerId]: evaluation("Hello") });
  });

  it("sends the earlier turns as history and context, and the partner prompt of the conversation", async () => {
    const t = setup({ settings: { difficulty: "hard" } });
    const first = t.engine.send("One");
    await flush();
    t.chats[0].piece("Reply one");
    t.chats[0].end();
    await first;
    const before = t.engine.getState().messages;
    void t.engine.send("Two");
    await flush();
    const learner = t.engine.getState().messages[2];
    expect(t.chats[1].messages).toEqual([...before, learner]);
    expect(t.chats[1].prompt).toBe(composePartnerPrompt({ difficulty: "hard" }));
    expect(t.evals[1].context).toEqual(before);
  });

  it.each([
    {
      name: "a service failure before any text",
      pieces: [],
      error: new PracticeServiceError("chat failed (503)"),
      content: "⚠ chat failed (503)",
    },
    {
      name: "an error event before any text",
      pieces: [],
      error: new PracticeServiceError("the model service returned an error"),
      content: "⚠ the model service returned an error",
    },
    { name: "a transport failure before any text", pieces: [], error: new TypeError("Load failed"), content: "⚠ connection failed" },
    { name: "a failure after some text", pieces: ["Half a "], error: new TypeError("network"), content: "Half a " },
  ])("$name: the partner message reads $content, onFailure runs, nothing is spoken", async ({ pieces, error, content }) => {
    const t = setup();
    const sending = t.engine.send("Hi");
    await flush();
    for (const piece of pieces) t.chats[0].piece(piece);
    t.chats[0].fail(error);
    await sending;
    expect(shown(t.engine)[1]).toEqual({ role: "assistant", content, streaming: false });
    expect(t.engine.getState().busy).toBe(false);
    expect(t.calls.onFailure).toHaveBeenCalledTimes(1);
    expect(t.tts.speakReply).not.toHaveBeenCalled();
    expect(t.stored(t.history.currentId)?.messages[1].content).toBe(content);
  });

  it("an empty reply stays empty, is stored and not spoken", async () => {
    const t = setup();
    const sending = t.engine.send("Hi");
    await flush();
    t.chats[0].end();
    await sending;
    expect(shown(t.engine)[1]).toEqual({ role: "assistant", content: "", streaming: false });
    expect(t.tts.speakReply).not.toHaveBeenCalled();
    expect(t.stored(t.history.currentId)?.messages).toHaveLength(2);
  });

  it.each([
    { name: "with a message", error: new PracticeServiceError("evaluate failed (500)", { status: 500 }), message: "evaluate failed (500)" },
    { name: "of the transport", error: new TypeError("Load failed"), message: "Load failed" },
    { name: "without a message", error: new Error(""), message: "failed" },
    { name: "that is not an error", error: undefined, message: "failed" },
  ])("a failed evaluation $name shows an error state and is not stored", async ({ error, message }) => {
    const t = setup();
    const sending = t.engine.send("Hi");
    await flush();
    t.evals[0].fail(error);
    t.chats[0].piece("Hello");
    t.chats[0].end();
    await sending;
    const learnerId = t.engine.getState().messages[0].id;
    expect(t.engine.getState().evals[learnerId]).toEqual({ status: "error", message });
    expect(t.tts.speakCorrection).not.toHaveBeenCalled();
    expect(t.tts.speakReply).toHaveBeenCalledWith("Hello");
    expect(t.stored(t.history.currentId)?.evaluations).toEqual({});
  });
});

describe("Stop", () => {
  it.each([
    { name: "after some text keeps it", pieces: ["Well, ", "let me"], content: "Well, let me" },
    { name: "before any text leaves the reply empty, without a warning", pieces: [], content: "" },
  ])("$name; the evaluation in flight ends as stopped; nothing spoken, no health check", async ({ pieces, content }) => {
    const t = setup();
    const sending = t.engine.send("Tell me a long story");
    await flush();
    for (const piece of pieces) t.chats[0].piece(piece);
    t.engine.stop();
    // The service's requests see the handle fire and fail with its reason, as the practice client does.
    expect(t.chats[0].signal.aborted).toBe(true);
    expect(t.evals[0].signal.aborted).toBe(true);
    t.chats[0].fail(t.chats[0].signal.reason);
    t.evals[0].fail(t.evals[0].signal.reason);
    await sending;
    await flush();

    const [learner, partner] = t.engine.getState().messages;
    expect(partner).toMatchObject({ content, streaming: false });
    expect(t.engine.getState().evals[learner.id]).toEqual({ status: "error", message: "stopped" });
    expect(t.engine.getState().busy).toBe(false);
    expect(t.calls.onFailure).not.toHaveBeenCalled();
    expect(t.tts.speakReply).not.toHaveBeenCalled();
    expect(t.stored(t.history.currentId)?.messages.map((m) => m.content)).toEqual(["Tell me a long story", content]);

    // The next turn runs as usual, and a later failure is a failure again.
    const next = t.engine.send("Shorter, please");
    await flush();
    expect(t.chats[1].signal.aborted).toBe(false);
    t.chats[1].fail(new TypeError("Load failed"));
    await next;
    expect(t.engine.getState().messages[3].content).toBe("⚠ connection failed");
    expect(t.calls.onFailure).toHaveBeenCalledTimes(1);
  });

  it("does nothing without a turn in flight, or once its evaluation alone is left", async () => {
    const t = setup();
    t.engine.stop();
    const sending = t.engine.send("Hi");
    await flush();
    t.chats[0].end();
    await sending;
    t.engine.stop();
    expect(t.evals[0].signal.aborted).toBe(false);
  });
});

describe("Speak as the reply arrives", () => {
  it.each([
    { name: "off (absent)", settings: {}, soFar: [] },
    { name: "off", settings: { speakAsReplyArrives: false }, soFar: [] },
    { name: "on", settings: { speakAsReplyArrives: true }, soFar: [["Hi. "], ["Hi. How"], ["Hi. How are you?"]] },
  ])("$name: the reply so far after each piece, then the whole reply", async ({ settings, soFar }) => {
    const t = setup({ settings });
    const sending = t.engine.send("Hello");
    await flush();
    for (const piece of ["Hi. ", "How", " are you?"]) t.chats[0].piece(piece);
    t.chats[0].end();
    await sending;
    expect(t.tts.speakReplySoFar.mock.calls).toEqual(soFar);
    expect(t.tts.speakReply.mock.calls).toEqual([["Hi. How are you?"]]);
  });

  it("Stop stops the speech with the reply, and a piece arriving after it is not spoken", async () => {
    const t = setup({ settings: { speakAsReplyArrives: true } });
    const sending = t.engine.send("Hello");
    await flush();
    t.chats[0].piece("One. ");
    const stopsBefore = t.tts.stop.mock.calls.length;
    t.engine.stop();
    expect(t.tts.stop).toHaveBeenCalledTimes(stopsBefore + 1);
    t.chats[0].piece("Two. Three");
    t.chats[0].fail(t.chats[0].signal.reason);
    await sending;
    expect(t.tts.speakReplySoFar.mock.calls).toEqual([["One. "]]);
    expect(t.tts.speakReply).not.toHaveBeenCalled();
  });

  it.each([
    { name: "ends", finish: (t: ReturnType<typeof setup>) => t.chats[0].end(), spoken: true },
    { name: "fails", finish: (t: ReturnType<typeof setup>) => t.chats[0].fail(new TypeError("Load failed")), spoken: true },
    {
      name: "is stopped",
      finish: (t: ReturnType<typeof setup>) => {
        t.engine.stop();
        t.chats[0].fail(t.chats[0].signal.reason);
      },
      spoken: false,
    },
  ])("a correction that comes during the reply waits for it; spoken once the reply $name: $spoken", async ({ finish, spoken }) => {
    const t = setup({ settings: { speakAsReplyArrives: true } });
    const sending = t.engine.send("I goed home");
    await flush();
    t.chats[0].piece("Oh. Nice");
    t.evals[0].answer(evaluation("I goed home"));
    await flush();
    expect(t.tts.speakCorrection).not.toHaveBeenCalled();
    finish(t);
    await sending;
    await flush();
    expect(t.tts.speakCorrection.mock.calls).toEqual(spoken ? [[evaluation("I goed home")]] : []);
    if (t.tts.speakReply.mock.calls.length > 0) {
      expect(t.tts.speakReply.mock.invocationCallOrder[0]).toBeLessThan(t.tts.speakCorrection.mock.invocationCallOrder[0]);
    }
  });

  it("a correction that comes after the reply has ended is spoken at once", async () => {
    const t = setup({ settings: { speakAsReplyArrives: true } });
    const sending = t.engine.send("I goed home");
    await flush();
    t.chats[0].piece("Oh. Nice.");
    t.chats[0].end();
    await sending;
    t.evals[0].answer(evaluation("I goed home"));
    await flush();
    expect(t.tts.speakCorrection).toHaveBeenCalledTimes(1);
  });

  it("a reply streaming into a conversation no longer shown is not spoken", async () => {
    const t = setup({ settings: { speakAsReplyArrives: true } });
    const sending = t.engine.send("Hello");
    await flush();
    t.chats[0].piece("One. ");
    t.engine.newConversation();
    t.chats[0].piece("Two. ");
    t.chats[0].end();
    await sending;
    expect(t.tts.speakReplySoFar.mock.calls).toEqual([["One. "]]);
    expect(t.tts.speakReply).not.toHaveBeenCalled();
  });
});

describe("texts that are not taken", () => {
  it("ignores blank text without asking for a token", async () => {
    const t = setup();
    await t.engine.send(" \n\t ");
    expect(t.hasAccessToken).not.toHaveBeenCalled();
    expect(t.engine.getState().messages).toEqual([]);
    expect(t.calls.onClearInput).not.toHaveBeenCalled();
  });

  it("without an access token asks for one and keeps the composer's text", async () => {
    const t = setup({ token: false });
    await t.engine.send("Hello");
    expect(t.calls.onNeedToken).toHaveBeenCalledTimes(1);
    expect(t.calls.onClearInput).not.toHaveBeenCalled();
    expect(t.engine.getState()).toMatchObject({ messages: [], busy: false });
    expect(t.chats).toHaveLength(0);
  });

  it("ignores a second send while a turn runs, also one made during the token check", async () => {
    const t = setup();
    const first = t.engine.send("First");
    const sameMoment = t.engine.send("Same moment");
    await flush();
    const whileBusy = t.engine.send("While busy");
    await Promise.all([sameMoment, whileBusy]);
    expect(t.engine.getState().messages.map((m) => m.content)).toEqual(["First", ""]);
    expect(t.chats).toHaveLength(1);
    expect(t.calls.onClearInput).toHaveBeenCalledTimes(1);
    t.chats[0].end();
    await first;
  });
});

describe("conversations", () => {
  const storedConversation: Conversation = {
    id: "old",
    title: "Old talk",
    createdAt: 10,
    updatedAt: 20,
    messages: [
      { id: "u1", role: "user", content: "Earlier" },
      { id: "a1", role: "assistant", content: "Yes" },
      { id: "u2", role: "user", content: "Unevaluated" },
    ],
    evaluations: { u1: evaluation("Earlier") },
  };

  it("opens a stored conversation with its evaluations, no prompt when none was stored, and stores it again at once", () => {
    const t = setup({ settings: { accent: "british" }, stored: [storedConversation] });
    expect(t.engine.getState().partnerPrompt).toBe(composePartnerPrompt({ accent: "british" }));
    t.setNow(5000);
    t.engine.openConversation("old");
    const state = t.engine.getState();
    expect(state.messages).toEqual(storedConversation.messages);
    expect(state.evals).toEqual({ u1: { status: "done", result: evaluation("Earlier") } });
    expect(state.partnerPrompt).toBeNull();
    expect(state.conversationId).toBe("old");
    expect(t.history.currentId).toBe("old");
    expect(t.calls.onClearInput).toHaveBeenCalledTimes(1);
    expect(t.tts.stop).toHaveBeenCalledTimes(1);
    expect(t.stored("old")).toMatchObject({ title: "Old talk", createdAt: 10, updatedAt: 5000 });
    expect(t.history.getState().list[0].updatedAt).toBe(5000);
  });

  it("shows a stored evaluation that cannot be shown as failed, and stores the conversation without it", () => {
    const broken = { ...storedConversation, evaluations: { u1: evaluation("Earlier"), u2: { original: "Unevaluated", issues: "abc" } } };
    const t = setup({ stored: [broken as unknown as Conversation] });
    t.engine.openConversation("old");
    expect(t.engine.getState().evals).toEqual({
      u1: { status: "done", result: evaluation("Earlier") },
      u2: { status: "error", message: "unreadable answer: issues is not a list" },
    });
    expect(t.stored("old")?.evaluations).toEqual({ u1: evaluation("Earlier") });
  });

  it("keeps the shown conversation when the record to open is missing", () => {
    const t = setup();
    const before = t.engine.getState();
    t.engine.openConversation("missing");
    expect(t.engine.getState()).toBe(before);
    expect(t.calls.onClearInput).not.toHaveBeenCalled();
  });

  it("a new conversation takes a fresh id and the prompt of the settings of that moment, storing nothing", () => {
    const t = setup();
    const first = t.engine.getState().conversationId;
    expect(t.engine.getState().partnerPrompt).toBeNull();
    t.settings.difficulty = "easy";
    t.engine.newConversation();
    expect(t.engine.getState().partnerPrompt).toBe(composePartnerPrompt({ difficulty: "easy" }));
    expect(t.engine.getState().conversationId).not.toBe(first);
    expect(t.engine.getState().conversationId).toBe(t.history.currentId);
    expect(t.history.getState().list).toEqual([]);
    expect(t.calls.onClearInput).toHaveBeenCalledTimes(1);
  });

  it("a turn in flight while another conversation is opened finishes and is stored in its own conversation", async () => {
    const t = setup({ stored: [storedConversation] });
    const ownId = t.history.currentId;
    const sending = t.engine.send("My turn");
    await flush();
    const [learner, partner] = t.engine.getState().messages;

    t.engine.openConversation("old");
    expect(t.engine.getState().busy).toBe(true);
    t.chats[0].piece("Late reply");
    t.evals[0].answer(evaluation("My turn"));
    await flush();
    expect(t.engine.getState().messages).toEqual(storedConversation.messages);
    expect(Object.keys(t.engine.getState().evals)).toEqual(["u1"]);

    t.chats[0].end();
    await sending;
    expect(t.engine.getState().busy).toBe(false);
    expect(t.stored(ownId)).toMatchObject({
      id: ownId,
      messages: [
        { id: learner.id, content: "My turn" },
        { id: partner.id, content: "Late reply" },
      ],
      evaluations: { [learner.id]: evaluation("My turn") },
    });
    expect(t.stored("old")?.messages).toEqual(storedConversation.messages);
    expect(t.stored("old")?.evaluations).toEqual(storedConversation.evaluations);
    // Not spoken over the conversation the learner is looking at now.
    expect(t.tts.speakReply).not.toHaveBeenCalled();
    expect(t.tts.speakCorrection).not.toHaveBeenCalled();
  });

  it("a turn left behind by a new conversation keeps its prompt, and its late evaluation lands in its own record", async () => {
    const t = setup({ settings: { difficulty: "hard" } });
    const ownId = t.history.currentId;
    const sending = t.engine.send("Hard question");
    await flush();
    t.engine.newConversation();
    const newId = t.engine.getState().conversationId;
    t.chats[0].piece("Answer");
    t.chats[0].end();
    await sending;
    expect(t.stored(ownId)).toMatchObject({ systemPrompt: composePartnerPrompt({ difficulty: "hard" }), evaluations: {} });
    expect(t.stored(newId)).toBeNull();

    t.evals[0].answer(evaluation("Hard question"));
    await flush();
    expect(Object.keys(t.stored(ownId)?.evaluations ?? {})).toHaveLength(1);
    expect(t.engine.getState().evals).toEqual({});
    expect(t.stored(newId)).toBeNull();
  });

  it("reopening the conversation of a running turn shows its live state, and the turn carries on there", async () => {
    const t = setup({ stored: [storedConversation] });
    t.engine.openConversation("old");
    const sending = t.engine.send("Continuing");
    await flush();
    t.chats[0].piece("Part one, ");
    t.engine.newConversation();
    t.engine.openConversation("old");
    expect(shown(t.engine).slice(-2)).toEqual([
      { role: "user", content: "Continuing", streaming: undefined },
      { role: "assistant", content: "Part one, ", streaming: true },
    ]);
    t.chats[0].piece("part two.");
    t.chats[0].end();
    await sending;
    expect(t.engine.getState().messages.at(-1)?.content).toBe("Part one, part two.");
    expect(t.tts.speakReply).toHaveBeenCalledWith("Part one, part two.");
    expect(t.stored("old")?.messages.map((m) => m.content)).toEqual(["Earlier", "Yes", "Unevaluated", "Continuing", "Part one, part two."]);
  });
});

describe("partner prompt and starters", () => {
  const hard =
    "Treat the learner as advanced: use richer vocabulary and idioms, and gently challenge them with deeper, faster-paced questions.";
  const easy =
    "The learner is a beginner: use simple, common words and short sentences, speak patiently, and gently rephrase if they seem lost.";
  it.each([
    [{}, null],
    [{ difficulty: "normal", accent: "any" }, null],
    [{ difficulty: "hard", accent: "british" }, `${BASE_PARTNER_PROMPT} ${hard} Use British English vocabulary and spelling.`],
    [{ difficulty: "easy" }, `${BASE_PARTNER_PROMPT} ${easy}`],
    [{ accent: "american" }, `${BASE_PARTNER_PROMPT} Use American English vocabulary and spelling.`],
    [{ difficulty: "toString", accent: "constructor" }, null],
  ] as Array<[Partial<Settings>, string | null]>)("%j gives the expected prompt", (settings, prompt) => {
    expect(composePartnerPrompt(settings)).toBe(prompt);
  });

  it("has the base text and the four starters as written", () => {
    expect(BASE_PARTNER_PROMPT).toBe(
      "You are a warm, encouraging English conversation partner. Keep the chat natural and friendly. Ask one engaging follow-up question per turn. Keep replies short (1–3 sentences) so the learner does most of the talking. Do not correct the learner's mistakes — corrections are handled separately.",
    );
    expect(STARTERS.map((s) => [s.label, s.text])).toEqual([
      ["Suggest a topic", "Hi! Could you suggest a topic and ask me a question to get us started?"],
      ["Travel", "Let's talk about travel. Ask me something."],
      ["Work & career", "Let's chat about work and career. Ask me a question."],
      ["Free talk", "Let's just have a casual chat. Ask me anything."],
    ]);
  });
});

describe("identifiers", () => {
  it("are random base-36 digits followed by the time in base 36", () => {
    const id = newId(
      () => 0.5,
      () => 1_700_000_000_000,
    );
    expect(id).toMatch(/^[0-9a-z]+$/);
    expect(id.endsWith((1_700_000_000_000).toString(36))).toBe(true);
    expect(id.slice(0, -(1_700_000_000_000).toString(36).length)).toMatch(/^i+$/);
    expect(
      newId(
        () => 0.999999,
        () => 0,
      ),
    ).toMatch(/^z+0$/);
    expect(new Set(Array.from({ length: 200 }, () => newId())).size).toBe(200);
  });
});

describe("with the practice client", () => {
  /** An engine whose practice client sends its requests to `fetch`, over an empty history. */
  function engineAgainst(fetch: (url: string) => Promise<Response>) {
    const kv = memoryKeyValueStore();
    let counter = 0;
    const history = new ConversationHistory({ store: new ConversationStore(kv), newId: () => `c${++counter}` });
    const client = new PracticeClient({
      fetch,
      currentAccessToken: async () => "t",
      saveSession: async () => {},
    });
    const onFailure = vi.fn();
    const engine = new ConversationEngine({
      settings: () => ({ baseUrl: "https://s.example", token: "t" }),
      service: client,
      hasAccessToken: async () => true,
      tts: { stop() {}, speakReply() {}, speakCorrection() {} },
      history,
      onClearInput() {},
      onFailure,
      onNeedToken() {},
      newId: () => `m${++counter}`,
    });
    return { engine, onFailure, history };
  }

  async function turnAgainst(chatAnswer: () => Response, evaluateAnswer: () => Response) {
    const { engine, onFailure, history } = engineAgainst(async (url) => (url.endsWith("/chat") ? chatAnswer() : evaluateAnswer()));
    await engine.send("I has a cat");
    await flush();
    return { engine, onFailure, stored: history.loadAll()[0] };
  }

  it("streams the reply and stores the turn with its evaluation", async () => {
    const result = evaluation("I has a cat");
    const { engine, stored, onFailure } = await turnAgainst(
      () => new Response('data: {"delta":"Nice"}\n\ndata: {"delta":" cat!"}\n\ndata: [DONE]\n\n'),
      () => new Response(JSON.stringify(result)),
    );
    const [learner, partner] = engine.getState().messages;
    expect(partner).toMatchObject({ content: "Nice cat!", streaming: false });
    expect(engine.getState().evals[learner.id]).toEqual({ status: "done", result });
    expect(stored.evaluations).toEqual({ [learner.id]: result });
    expect(onFailure).not.toHaveBeenCalled();
  });

  it("a reply and an evaluation that get no answer end the turn with the connection warning; the next turn works", async () => {
    vi.useFakeTimers();
    try {
      let answering = false;
      const { engine, onFailure } = engineAgainst(async (url) => {
        if (!answering) return new Promise<Response>(() => {});
        return url.endsWith("/chat") ? new Response('data: {"delta":"Back"}\n\n') : new Response(JSON.stringify(evaluation("Again")));
      });
      const sending = engine.send("Anyone there?");
      await vi.advanceTimersByTimeAsync(44_999);
      expect(engine.getState().busy).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      await sending;
      const [learner, partner] = engine.getState().messages;
      expect(partner).toMatchObject({ content: "⚠ connection failed", streaming: false });
      expect(engine.getState().evals[learner.id]).toEqual({ status: "error", message: "no answer within 45 s" });
      expect(engine.getState().busy).toBe(false);
      expect(onFailure).toHaveBeenCalledTimes(1);

      answering = true;
      await engine.send("Again");
      await vi.advanceTimersByTimeAsync(0);
      expect(
        engine
          .getState()
          .messages.slice(2)
          .map((m) => m.content),
      ).toEqual(["Again", "Back"]);
      expect(engine.getState().evals[engine.getState().messages[2].id].status).toBe("done");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { chat: () => new Response("", { status: 502 }), content: "⚠ chat failed (502)" },
    { chat: () => new Response("event: error\ndata: {}\n"), content: "⚠ the model service returned an error" },
    { chat: () => new Response('data: {"delta":"Partial"}\nevent: error\ndata: {}\n'), content: "Partial" },
  ])("shows $content after a failed reply, and the evaluation's failure text", async ({ chat, content }) => {
    const { engine, onFailure } = await turnAgainst(chat, () => new Response('{"error":"bad_token","reason":"expired"}', { status: 401 }));
    const [learner, partner] = engine.getState().messages;
    expect(partner.content).toBe(content);
    expect(engine.getState().evals[learner.id]).toEqual({ status: "error", message: "evaluate failed (401)" });
    expect(onFailure).toHaveBeenCalledTimes(1);
  });
});
