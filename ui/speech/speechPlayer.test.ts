import { describe, expect, it } from "vitest";
import type { Evaluation } from "../core/practiceClient";
import { memoryKeyValueStore } from "../core/stores";
import { deferred } from "../core/testing/deferred";
import { FakeOutput, clip, voiceNative } from "./speechPlaybackFakes";
import { createSpeechPlayer } from "./speechPlayer";
import { phaseLog, settle } from "./speechTesting";
import { PREVIEW_SENTENCE } from "./speechTexts";

function setup(stored: Record<string, string> = {}) {
  const native = voiceNative();
  const kv = memoryKeyValueStore(stored);
  const outputs: FakeOutput[] = [];
  const player = createSpeechPlayer({
    kv,
    invoke: native.invoke,
    createContext: () => {
      const output = new FakeOutput();
      outputs.push(output);
      return output;
    },
  });
  const phases = phaseLog(player);
  const spoken = () => native.synth.map(({ text, sid }) => [text, sid]);
  return { native, kv, outputs, player, phases, spoken };
}

const evaluation = (change: Partial<Evaluation> = {}): Evaluation => ({
  original: "I goed home",
  english: true,
  native_alternative: "I went home.",
  corrected: "I went home.",
  issues: [],
  ...change,
});

describe("SpeechPlayer preparation phase", () => {
  it("prepares once, then speaks without preparing again", async () => {
    const { native, player, phases, spoken } = setup();
    native.answerAtOnce = clip(1);
    expect(player.phase).toBe("idle");
    await player.speakReply("Hi there!");
    await player.speakReply("Again.");
    expect(phases).toEqual(["preparing", "ready"]);
    expect(native.prepared()).toBe(1);
    expect(spoken()).toEqual([
      ["Hi there!", 1],
      ["Again.", 1],
    ]);
  });

  it("a failed preparation drops the text, shows nothing, and the next speech tries again", async () => {
    const { native, player, phases, spoken } = setup();
    native.prepare = [{ reject: "download failed" }, null];
    native.answerAtOnce = clip(1);
    await player.speakReply("lost");
    expect(player.phase).toBe("error");
    expect(spoken()).toEqual([]);
    await player.speakCorrection(evaluation());
    expect(phases).toEqual(["preparing", "error", "preparing", "ready"]);
    expect(spoken()).toEqual([["A more natural way to say it: I went home.", 1]]);
  });

  it("while preparing, other speech (a preview too) says nothing and starts no second preparation", async () => {
    const { native, player, spoken } = setup();
    const download = deferred<null>();
    native.prepare = [download, null];
    native.answerAtOnce = clip(1);
    const first = player.speakReply("first");
    expect(player.phase).toBe("preparing");
    await player.speakReply("second");
    await player.speakCorrection(evaluation());
    await player.preview();
    expect(native.prepared()).toBe(1);
    download.resolve(null);
    await first;
    expect(spoken()).toEqual([["first", 1]]);
  });

  it("resetVoice cancels what plays and returns to idle, so the next reply prepares again; stop keeps the phase", async () => {
    const { native, player, outputs } = setup();
    void player.speakReply("playing");
    await settle();
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(outputs[0].log).toEqual(["start 1"]);

    player.stop();
    expect(player.phase).toBe("ready");
    expect(outputs[0].sources[0].stopped).toBe(true);

    player.resetVoice();
    expect(player.phase).toBe("idle");
    native.answerAtOnce = clip(2);
    await player.speakReply("after the models were deleted");
    expect(native.prepared()).toBe(2);
    expect(player.phase).toBe("ready");
  });

  it("a preparation overtaken by resetVoice leaves the phase idle and speaks nothing", async () => {
    const { native, player, spoken } = setup();
    const download = deferred<null>();
    native.prepare = [download, null];
    const reply = player.speakReply("old");
    player.resetVoice();
    download.resolve(null);
    await reply;
    expect(player.phase).toBe("idle");
    expect(spoken()).toEqual([]);
  });

  it("a reply waiting for the voice model is dropped when speech is stopped meanwhile", async () => {
    const { native, player, spoken } = setup();
    const download = deferred<null>();
    native.prepare = [download];
    const reply = player.speakReply("from the turn before");
    player.stop();
    download.resolve(null);
    await reply;
    expect(player.phase).toBe("ready");
    expect(spoken()).toEqual([]);
  });
});

describe("SpeechPlayer toggles", () => {
  it("with Speak replies off a reply neither prepares nor speaks; a correction still does", async () => {
    const { native, player, spoken } = setup();
    native.answerAtOnce = clip(1);
    player.setSpeakReplies(false);
    await player.speakReply("Hello!");
    expect(native.calls).toEqual([]);
    await player.speakCorrection(evaluation({ english: false, native_alternative: "Good morning." }));
    expect(spoken()).toEqual([["In English you'd say: Good morning.", 1]]);
  });

  it("with Speak corrections off, or no alternative, a correction starts nothing", async () => {
    const { native, player } = setup();
    await player.speakCorrection(evaluation({ native_alternative: "" }));
    await player.speakCorrection(evaluation({ native_alternative: undefined }));
    player.setVoiceCorrections(false);
    await player.speakCorrection(evaluation());
    expect(native.calls).toEqual([]);
    expect(player.phase).toBe("idle");
  });

  it("both toggles start on: they are not kept from one run to the next", () => {
    const { native, player, kv } = setup();
    player.setSpeakReplies(false);
    player.setVoiceCorrections(false);
    expect([...kv.data.keys()]).toEqual(["quelvio.voice"]);
    const next = createSpeechPlayer({ kv, invoke: native.invoke });
    expect([next.supported, next.speakReplies, next.voiceCorrections]).toEqual([true, true, true]);
  });
});

describe("SpeechPlayer playback", () => {
  it("a correction and a reply that arrive close together play one after the other, in the order asked", async () => {
    const { native, player, outputs, spoken } = setup();
    player.setSpeakReplies(false);
    await player.speakReply("nothing");
    player.setSpeakReplies(true);
    native.answerAtOnce = clip(0);
    await player.preview();
    native.answerAtOnce = null;
    const [output] = outputs;
    output.sources[0].end();
    await settle();

    // The voice is ready: the reply is asked for once the correction is answered, sentence by sentence.
    void player.speakCorrection(evaluation());
    void player.speakReply("Nice! Where did you go?");
    await settle();
    expect(spoken().slice(1)).toEqual([["A more natural way to say it: I went home.", 1]]);
    native.synth[1].answer.resolve(clip(1));
    await settle();
    expect(spoken().slice(2)).toEqual([["Nice!", 1]]);
    native.synth[2].answer.resolve(clip(2));
    await settle();
    native.synth[3].answer.resolve(clip(3));
    await settle();
    expect(spoken().slice(3)).toEqual([["Where did you go?", 1]]);
    expect(output.log).toEqual(["start 0", "end 0", "start 1"]);
    output.sources[1].end();
    await settle();
    expect(output.log).toEqual(["start 0", "end 0", "start 1", "end 1", "start 2"]);
    output.sources[2].end();
    await settle();
    expect(output.log).toEqual(["start 0", "end 0", "start 1", "end 1", "start 2", "end 2", "start 3"]);
  });

  it("preview unlocks the output before anything is awaited, cuts off what plays and plays the sentence next", async () => {
    const { native, player, outputs, spoken } = setup();
    void player.speakReply("a long reply");
    await settle();
    void player.speakReply("the rest of it");
    await settle();
    native.synth[0].answer.resolve(clip(1));
    await settle();
    const [output] = outputs;
    expect(output.log).toEqual(["start 1"]);
    const resumesBefore = output.resumes;

    player.setVoice(9);
    const preview = player.preview();
    expect(output.resumes).toBe(resumesBefore + 1);
    await settle();
    expect(output.sources[0].stopped).toBe(true);
    expect(spoken().at(-1)).toEqual([PREVIEW_SENTENCE, 9]);
    native.synth[1].answer.resolve(clip(2));
    native.synth[2].answer.resolve(clip(3));
    await preview;
    await settle();
    expect(output.log).toEqual(["start 1", "end 1", "start 3"]);
  });

  it("preview creates the output inside the gesture even before anything was played", () => {
    const { player, outputs } = setup();
    void player.preview();
    expect(outputs).toHaveLength(1);
    expect(outputs[0].resumes).toBe(1);
  });
});

describe("SpeechPlayer voice", () => {
  it.each<[string | undefined, number]>([
    [undefined, 1],
    ["0", 1],
    ["", 1],
    ["abc", 1],
    ["12", 12],
    ["7", 7],
  ])("a stored voice of %j gives voice %i, written back once at start", (stored, voice) => {
    const { player, kv } = setup(stored === undefined ? {} : { "quelvio.voice": stored });
    expect(player.voice).toBe(voice);
    expect(kv.data.get("quelvio.voice")).toBe(String(voice));
  });

  it("a chosen voice is stored as decimal text and used for the next speech", async () => {
    const { native, player, kv, spoken } = setup();
    native.answerAtOnce = clip(1);
    player.setVoice(10);
    expect(kv.data.get("quelvio.voice")).toBe("10");
    expect(player.getState().voice).toBe(10);
    await player.speakReply("Cheers!");
    expect(spoken()).toEqual([["Cheers!", 10]]);
  });

  it("a storage that refuses the write keeps the choice for this run", () => {
    const { player, kv } = setup();
    kv.set = () => {
      throw new Error("QuotaExceededError");
    };
    player.setVoice(4);
    expect(player.voice).toBe(4);
  });
});

describe("SpeechPlayer sentence by sentence", () => {
  /** A player whose voice is ready and whose output exists. */
  async function ready() {
    const s = setup();
    s.native.answerAtOnce = clip(0);
    await s.player.preview();
    s.native.answerAtOnce = null;
    s.outputs[0].sources[0].end();
    await settle();
    s.native.synth.length = 0;
    s.native.calls.length = 0;
    return { ...s, output: s.outputs[0], texts: () => s.native.synth.map((entry) => entry.text) };
  }

  it("speaks a reply one sentence at a time, in the chosen voice, the next synthesised while one plays", async () => {
    const { native, player, output, spoken } = await ready();
    player.setVoice(4);
    void player.speakReply("Great! Dr. Lee agrees. What next?");
    await settle();
    expect(spoken()).toEqual([["Great!", 4]]);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(spoken()).toEqual([
      ["Great!", 4],
      ["Dr. Lee agrees.", 4],
    ]);
    native.synth[1].answer.resolve(clip(2));
    await settle();
    native.synth[2].answer.resolve(clip(3));
    await settle();
    expect(spoken().map(([text]) => text)).toEqual(["Great!", "Dr. Lee agrees.", "What next?"]);
    expect(output.log).toEqual(["start 0", "end 0", "start 1"]);
    output.sources[1].end();
    await settle();
    output.sources[2].end();
    await settle();
    expect(output.log).toEqual(["start 0", "end 0", "start 1", "end 1", "start 2", "end 2", "start 3"]);
  });

  it("speaks a correction sentence by sentence, and skips a sentence with nothing to say", async () => {
    const { native, player, texts } = await ready();
    native.answerAtOnce = clip(1);
    await player.speakCorrection(evaluation({ native_alternative: "I went home. Then I slept." }));
    await player.speakReply("Sure!\n---\nAsk away.");
    expect(texts()).toEqual(["A more natural way to say it: I went home.", "Then I slept.", "Sure!", "Ask away."]);
  });

  it("stop drops every sentence of the reply at once", async () => {
    const { native, player, output, texts } = await ready();
    void player.speakReply("One. Two. Three. Four.");
    await settle();
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(output.log).toEqual(["start 0", "end 0", "start 1"]);
    player.stop();
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(texts()).toEqual(["One.", "Two."]);
    expect(output.log).toEqual(["start 0", "end 0", "start 1", "end 1"]);
  });

  it("as the reply arrives: each complete sentence once, the rest at its end, nothing twice", async () => {
    const { native, player, texts } = await ready();
    native.answerAtOnce = clip(1);
    const pieces = ["Hello", " there. ", "How", " are you", "? I'm", " Sam."];
    let soFar = "";
    const seen: string[][] = [];
    for (const piece of pieces) {
      soFar += piece;
      player.speakReplySoFar(soFar);
      await settle();
      seen.push(texts());
    }
    expect(seen).toEqual([[], [], ["Hello there."], ["Hello there."], ["Hello there.", "How are you?"], ["Hello there.", "How are you?"]]);
    await player.speakReply(soFar);
    await settle();
    expect(texts()).toEqual(["Hello there.", "How are you?", "I'm Sam."]);
    // The next reply begins afresh.
    player.stop();
    player.speakReplySoFar("Hello there. Yes");
    await settle();
    expect(texts()).toEqual(["Hello there.", "How are you?", "I'm Sam.", "Hello there."]);
  });

  it("sentences that arrive while the voice is being prepared wait for it and keep their order", async () => {
    const { native, player, phases } = setup();
    const download = deferred<null>();
    native.prepare = [download, null];
    native.answerAtOnce = clip(1);
    player.speakReplySoFar("One. T");
    player.speakReplySoFar("One. Two. T");
    void player.speakCorrection(evaluation());
    expect(phases).toEqual(["preparing"]);
    download.resolve(null);
    await player.speakReply("One. Two. Three.");
    await settle();
    expect(native.prepared()).toBe(1);
    // The correction asked while preparing is dropped, as any other speech is; the reply is whole.
    expect(native.synth.map((entry) => entry.text)).toEqual(["One.", "Two.", "Three."]);
  });

  it("with Speak replies off nothing of a streaming reply is spoken", async () => {
    const { native, player, texts } = await ready();
    native.answerAtOnce = clip(1);
    player.setSpeakReplies(false);
    player.speakReplySoFar("One. Two");
    await player.speakReply("One. Two.");
    expect(texts()).toEqual([]);
  });

  it("a preview while a reply arrives cuts it off: its later sentences are not spoken", async () => {
    const { native, player, texts } = await ready();
    native.answerAtOnce = clip(1);
    player.speakReplySoFar("One. T");
    await settle();
    await player.preview();
    player.speakReplySoFar("One. Two. T");
    await player.speakReply("One. Two. Three.");
    await settle();
    expect(texts()).toEqual(["One.", PREVIEW_SENTENCE]);
  });
});
