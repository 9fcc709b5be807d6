import { describe, expect, it } from "vitest";
import { deferred } from "../core/testing/deferred";
import { FakeOutput, clip, voiceNative } from "./speechPlaybackFakes";
import { SpeechQueue } from "./speechQueue";
import { settle } from "./speechTesting";

function setup() {
  const native = voiceNative();
  const outputs: FakeOutput[] = [];
  const queue = new SpeechQueue({
    invoke: native.invoke,
    createContext: () => {
      const output = new FakeOutput();
      outputs.push(output);
      return output;
    },
  });
  const output = () => {
    expect(outputs).toHaveLength(1);
    return outputs[0];
  };
  return { native, queue, outputs, output };
}

describe("SpeechQueue", () => {
  it.each(["", "   ", "\n\t "])("sends no request for the blank text %j", async (text) => {
    const { native, queue } = setup();
    await queue.speak(text, 1, false);
    await queue.speak(text, 1, true);
    expect(native.calls).toEqual([]);
  });

  it("asks for the text unchanged and plays the samples as one mono buffer at their rate", async () => {
    const { native, queue, output } = setup();
    const spoken = queue.speak("  Hello there. ", 7, false);
    expect(native.synth.map(({ text, sid }) => [text, sid])).toEqual([["  Hello there. ", 7]]);
    native.synth[0].answer.resolve({ samples: [0.5, -0.25, 1, 0], sample_rate: 22_050 });
    await spoken;
    await settle();
    const [source] = output().sources;
    expect(source.started).toBe(true);
    expect(source.connectedTo).toBe(output().destination);
    expect(source.buffer!.length).toBe(4);
    expect(source.buffer!.sampleRate).toBe(22_050);
    expect([...source.buffer!.data]).toEqual([0.5, -0.25, 1, 0]);
  });

  it("plays answers strictly one after another, in the order they arrive", async () => {
    const { native, queue, output } = setup();
    void queue.speak("first", 1, false);
    void queue.speak("second", 1, false);
    void queue.speak("third", 1, false);
    // The native side answers in order; the second arrives while the first still plays.
    native.synth[0].answer.resolve(clip(1));
    await settle();
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(output().log).toEqual(["start 1"]);
    output().sources[0].end();
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 2"]);
    // The third comes after the second has finished: it starts at once.
    output().sources[1].end();
    await settle();
    native.synth[2].answer.resolve(clip(3));
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 2", "end 2", "start 3"]);
  });

  it("synthesises one text at a time: the next is asked for while the one before plays, and starts after it ends", async () => {
    const { native, queue, output } = setup();
    void queue.speak("One.", 1, false);
    void queue.speak("Two.", 1, false);
    void queue.speak("Three.", 1, false);
    expect(native.synth.map((s) => s.text)).toEqual(["One."]);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    // The first plays while the second is synthesised; the third waits its turn.
    expect(output().log).toEqual(["start 1"]);
    expect(native.synth.map((s) => s.text)).toEqual(["One.", "Two."]);
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(native.synth.map((s) => s.text)).toEqual(["One.", "Two.", "Three."]);
    // Ready long before the first has ended, yet no overlap.
    expect(output().log).toEqual(["start 1"]);
    output().sources[0].end();
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 2"]);
    // The third answers after the second has ended: it starts then, at once.
    output().sources[1].end();
    await settle();
    native.synth[2].answer.resolve(clip(3));
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 2", "end 2", "start 3"]);
  });

  it("plays in the order asked for even when a later answer comes first", async () => {
    const { native, queue, output } = setup();
    void queue.speak("first", 1, false);
    void queue.enqueue([5, 0], 24_000, queue.epoch);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(output().log).toEqual(["start 1"]);
    output().sources[0].end();
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 5"]);
  });

  it("a cancellation drops every pending text at once: the one playing, the one being synthesised, those not asked for", async () => {
    const { native, queue, output } = setup();
    const spoken = ["One.", "Two.", "Three.", "Four."].map((text) => queue.speak(text, 1, false));
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(output().log).toEqual(["start 1"]);
    queue.cancel();
    expect(output().sources[0].stopped).toBe(true);
    native.synth[1].answer.resolve(clip(2));
    await Promise.all(spoken);
    await settle();
    // "Three." and "Four." were never asked for, and nothing more played.
    expect(native.synth.map((s) => s.text)).toEqual(["One.", "Two."]);
    expect(output().log).toEqual(["start 1", "end 1"]);
    // What comes after the cancellation is asked for at once and plays.
    void queue.speak("Next.", 1, false);
    expect(native.synth.map((s) => s.text)).toEqual(["One.", "Two.", "Next."]);
    native.synth[2].answer.resolve(clip(5));
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 5"]);
  });

  it("drops the audio of a request in flight when cancelled, and plays what is asked for afterwards", async () => {
    const { native, queue, outputs } = setup();
    const stale = queue.speak("reply", 1, false);
    queue.cancel();
    native.synth[0].answer.resolve(clip(1));
    await stale;
    await settle();
    expect(outputs.flatMap((o) => o.sources)).toEqual([]);

    void queue.speak("next", 1, false);
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(outputs[0].log).toEqual(["start 2"]);
  });

  it("an interrupting text stops what plays, drops what is queued or in flight, and plays next", async () => {
    const { native, queue, output } = setup();
    void queue.speak("playing", 1, false);
    void queue.speak("queued", 1, false);
    void queue.speak("in flight", 1, false);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(output().log).toEqual(["start 1"]);
    expect(native.synth.map((s) => s.text)).toEqual(["playing", "queued", "in flight"]);

    const preview = queue.speak("preview", 3, true);
    // Cut off at once, before the preview is even synthesised.
    expect(output().sources[0].stopped).toBe(true);
    native.synth[2].answer.resolve(clip(3));
    native.synth[3].answer.resolve(clip(4));
    await preview;
    await settle();
    expect(output().log).toEqual(["start 1", "end 1", "start 4"]);
    expect(output().sources).toHaveLength(2);
  });

  it("a source that fails to stop does not hold up what is spoken after the cancellation", async () => {
    const { native, queue, output } = setup();
    void queue.speak("stuck", 1, false);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    output().sources[0].stopFails = true;
    void queue.speak("after", 1, true);
    native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(output().log).toEqual(["start 1", "start 2"]);
  });

  it.each<[string, (n: ReturnType<typeof setup>) => void]>([
    ["synthesize fails", ({ native }) => native.synth[0].answer.reject("audio is null")],
    ["the samples are empty", ({ native }) => native.synth[0].answer.resolve({ samples: [], sample_rate: 24_000 })],
    ["the answer is not audio", ({ native }) => native.synth[0].answer.resolve({ samples: "x", sample_rate: 0 } as never)],
    [
      "the output refuses the sample rate",
      ({ native, queue, outputs }) => {
        queue.unlockAudio();
        outputs[0].refusedRates.add(1_000);
        native.synth[0].answer.resolve(clip(9, 4, 1_000));
      },
    ],
  ])("skips a text silently when %s, and the queue goes on", async (_name, fail) => {
    const s = setup();
    void s.queue.speak("broken", 1, false);
    void s.queue.speak("fine", 1, false);
    fail(s);
    await settle();
    s.native.synth[1].answer.resolve(clip(2));
    await settle();
    expect(s.output().log).toEqual(["start 2"]);
  });

  it("waits for a suspended output to resume, and a cancellation meanwhile voids the step", async () => {
    const { native, queue, output } = setup();
    queue.unlockAudio();
    const gate = deferred<void>();
    output().state = "suspended";
    output().resumeGate = gate.promise;
    void queue.speak("early", 1, false);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(output().sources).toEqual([]);

    queue.cancel();
    void queue.speak("later", 1, false);
    native.synth[1].answer.resolve(clip(2));
    gate.resolve();
    await settle();
    expect(output().log).toEqual(["start 2"]);
  });

  it("creates the output once: unlocking asks it to resume without waiting", async () => {
    const { native, queue, outputs } = setup();
    const gate = deferred<void>();
    queue.unlockAudio();
    outputs[0].resumeGate = gate.promise;
    queue.unlockAudio();
    expect(outputs).toHaveLength(1);
    expect(outputs[0].resumes).toBe(2);
    void queue.speak("a", 1, false);
    native.synth[0].answer.resolve(clip(1));
    await settle();
    expect(outputs).toHaveLength(1);
    expect(outputs[0].log).toEqual(["start 1"]);
  });
});
