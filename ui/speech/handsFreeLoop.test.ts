import { describe, expect, it, vi } from "vitest";
import { fakeAudio } from "./fakeAudio";
import { HandsFreeLoop, type SendTurn } from "./handsFreeLoop";
import { deferred, feed, phaseLog, scriptedNative, settle } from "./speechTesting";
import { samplesForBridge } from "./bridgeSamples";
import { VoiceRecorder } from "./voiceRecorder";

const SPEECH = 0.2;
const QUIET = 0.001;

function setup(vadPause?: number, send: SendTurn = vi.fn(async () => {})) {
  const env = fakeAudio(16_000);
  const native = scriptedNative();
  const loop = new HandsFreeLoop(send, vadPause, {
    invoke: native.invoke,
    createRecorder: () => new VoiceRecorder(env),
  });
  const phases = phaseLog(loop);
  return { env, native, loop, phases, send };
}

/** One spoken turn: half a second of speech, then enough quiet to end it. */
function speakTurn(env: ReturnType<typeof fakeAudio>, pause = 1.1) {
  feed(env, 0.5, SPEECH);
  feed(env, pause + 0.1, QUIET);
}

describe("HandsFreeLoop", () => {
  it("listens, sends each turn, waits for the reply, and listens again", async () => {
    const reply = deferred<void>();
    const send = vi.fn(() => reply.promise);
    const { env, native, loop, phases } = setup(undefined, send);
    native.transcribe = ["  I like tea. "];

    await loop.toggle();
    expect(loop.getState()).toEqual({ active: true, phase: "listening", error: null });
    speakTurn(env);
    await settle();
    expect(send).toHaveBeenCalledWith("I like tea.");
    // Still "thinking" while the partner's reply streams; the microphone is closed meanwhile.
    expect(loop.phase).toBe("thinking");
    expect(env.streams[0].tracks[0].stopped).toBe(true);
    expect(env.streams).toHaveLength(1);
    reply.resolve();
    await settle();
    expect(phases).toEqual(["preparing", "listening", "thinking", "listening"]);
    expect(env.streams).toHaveLength(2);
    expect(loop.active).toBe(true);
    // The recognised utterance is the speech and the first 0.3 s of the pause that ended it, at 16 kHz.
    expect(native.transcribed()).toHaveLength(1);
    expect(native.transcribed()[0]).toHaveLength(0.8 * 16_000);
  });

  it("uses the latest pause setting for each new recording", async () => {
    const reply = deferred<void>();
    const send = vi.fn(() => reply.promise);
    const { env, loop } = setup(2.0, send);
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    feed(env, 1.5, QUIET);
    await settle();
    expect(loop.phase).toBe("listening");
    feed(env, 0.6, QUIET);
    await settle();
    expect(send).toHaveBeenCalledTimes(1);

    // Changed to 0.6 s while the reply streams: the recording that starts next uses it.
    loop.refresh(send, 0.6);
    reply.resolve();
    await settle();
    expect(loop.phase).toBe("listening");
    feed(env, 0.5, SPEECH);
    feed(env, 0.7, QUIET);
    await settle();
    expect(send).toHaveBeenCalledTimes(2);
  });

  it("sends nothing for a blank result, and a turn without enough speech ends at 30 s", async () => {
    const { env, native, loop, send, phases } = setup();
    native.transcribe = ["   "];
    await loop.toggle();
    feed(env, 0.2, SPEECH);
    feed(env, 29.7, QUIET);
    await settle();
    expect(native.transcribed()).toHaveLength(0);
    feed(env, 0.1, QUIET);
    await settle();
    expect(native.transcribed()).toHaveLength(1);
    expect(send).not.toHaveBeenCalled();
    expect(phases).toEqual(["preparing", "listening", "thinking", "listening"]);
    expect(loop.error).toBeNull();
  });

  it.each<[string, unknown, string]>([
    ["a native error text", "no audio captured", "transcription failed"],
    ["an error object", new Error("bridge went away"), "bridge went away"],
  ])("keeps listening after a failed transcription (%s)", async (_name, reason, error) => {
    const { env, native, loop, send } = setup();
    // Recognition during the pause fails, and so does the second try at the turn's end.
    native.transcribe = [{ reject: reason }, { reject: reason }, "second try"];
    await loop.toggle();
    speakTurn(env);
    await settle();
    expect(loop.getState()).toEqual({ active: true, phase: "listening", error });
    expect(send).not.toHaveBeenCalled();
    // The error stays while listening goes on; the next turn is sent as usual.
    speakTurn(env);
    await settle();
    expect(send).toHaveBeenCalledWith("second try");
    expect(loop.error).toBe(error);
  });

  it("does not switch on when preparation fails, and prepares again next time", async () => {
    const { env, native, loop, phases } = setup();
    native.prepare = [{ reject: "download already in progress" }, null];
    await loop.toggle();
    expect(loop.getState()).toEqual({
      active: false,
      phase: "idle",
      error: "Couldn't download the speech model. Check your connection.",
    });
    expect(phases).toEqual(["preparing", "idle"]);
    expect(env.streams).toHaveLength(0);
    await loop.toggle();
    expect(loop.getState()).toEqual({ active: true, phase: "listening", error: null });
    expect(native.calls.map((c) => c.name)).toEqual(["prepare_stt", "prepare_stt"]);
  });

  it.each<[string, unknown, string]>([
    ["refused", new Error("The request is not allowed by the user agent"), "The request is not allowed by the user agent"],
    ["missing, as a non-error value", "no device", "microphone unavailable"],
  ])("switches off when the microphone is %s", async (_name, reason, error) => {
    const { env, loop, phases } = setup();
    env.denyWith = reason;
    await loop.toggle();
    expect(loop.getState()).toEqual({ active: false, phase: "idle", error });
    expect(phases).toEqual(["preparing", "listening", "idle"]);
  });

  it("stops listening at once when switched off and releases the microphone", async () => {
    const { env, native, loop } = setup();
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    await loop.toggle();
    expect(loop.getState()).toEqual({ active: false, phase: "idle", error: null });
    expect(env.streams[0].tracks[0].stopped).toBe(true);
    expect(env.contexts[0].closed).toBe(true);
    // Audio after the stop neither ends a turn nor reaches the recogniser.
    feed(env, 2, QUIET);
    await settle();
    expect(native.transcribed()).toHaveLength(0);
    // Switching on again does not prepare again.
    await loop.toggle();
    expect(loop.phase).toBe("listening");
    expect(native.calls.filter((c) => c.name === "prepare_stt")).toHaveLength(1);
  });

  it("switched off while thinking: idle at once, the result is not sent, listening does not resume", async () => {
    const { env, native, loop, send } = setup();
    const transcription = deferred<string>();
    native.transcribe = [transcription.promise];
    await loop.toggle();
    speakTurn(env);
    await settle();
    expect(loop.phase).toBe("thinking");
    await loop.toggle();
    expect(loop.getState()).toEqual({ active: false, phase: "idle", error: null });
    transcription.resolve("too late");
    await settle();
    expect(send).not.toHaveBeenCalled();
    expect(loop.phase).toBe("idle");
    expect(env.streams).toHaveLength(1);
  });

  it("switched off and on again while thinking: one microphone afterwards", async () => {
    const { env, native, loop } = setup();
    const transcription = deferred<string>();
    native.transcribe = [transcription.promise];
    await loop.toggle();
    speakTurn(env);
    await settle();
    await loop.toggle();
    await loop.toggle();
    expect(loop.phase).toBe("listening");
    transcription.resolve("hello");
    await settle();
    expect(loop.getState()).toEqual({ active: true, phase: "listening", error: null });
    const open = env.streams.filter((s) => !s.tracks[0].stopped);
    expect(open).toHaveLength(1);
  });

  it("a second press during the first preparation prepares again, yet opens one microphone", async () => {
    const { env, native, loop } = setup();
    const first = deferred<null>();
    const second = deferred<null>();
    native.prepare = [first.promise, second.promise];
    const a = loop.toggle();
    const b = loop.toggle();
    expect(native.calls.map((c) => c.name)).toEqual(["prepare_stt", "prepare_stt"]);
    first.resolve(null);
    second.resolve(null);
    await Promise.all([a, b]);
    expect(loop.getState()).toEqual({ active: true, phase: "listening", error: null });
    expect(env.streams).toHaveLength(1);
    // And one press switches it off, microphone included.
    await loop.toggle();
    expect(env.streams[0].tracks[0].stopped).toBe(true);
  });

  it("does not send when the engine refuses the turn, and listens again", async () => {
    // The engine drops a turn while busy by resolving at once; the loop goes on.
    const { env, loop, send } = setup(
      undefined,
      vi.fn(() => undefined),
    );
    await loop.toggle();
    speakTurn(env);
    await settle();
    expect(send).toHaveBeenCalledTimes(1);
    expect(loop.phase).toBe("listening");
    expect(env.streams).toHaveLength(2);
  });
});

describe("HandsFreeLoop, recognising during the pause", () => {
  /** A loop whose recordings hand out what their stop resolved with. */
  function recorded(vadPause?: number) {
    const t = setup(vadPause);
    const finals: Float32Array[] = [];
    const loop = new HandsFreeLoop(t.send, vadPause, {
      invoke: t.native.invoke,
      createRecorder: () => {
        const recorder = new VoiceRecorder(t.env);
        const stop = recorder.stop.bind(recorder);
        recorder.stop = async () => {
          const samples = await stop();
          finals.push(samples);
          return samples;
        };
        return recorder;
      },
    });
    const ids = () => t.native.calls.filter((c) => c.name === "transcribe").map((c) => (c.args as { id?: string }).id);
    return { ...t, loop, finals, ids };
  }

  it("starts 0.3 s into the pause and its text is the turn's: one recognition, of the turn's own samples", async () => {
    const { env, native, loop, send, finals, ids } = recorded();
    const early = deferred<string>();
    native.transcribe = [early.promise];
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    feed(env, 0.2, QUIET);
    await settle();
    expect(native.transcribed()).toHaveLength(0);
    feed(env, 0.1, QUIET);
    await settle();
    // Still listening: the pause has not ended the turn yet.
    expect(native.transcribed()).toHaveLength(1);
    expect(ids()[0]).toEqual(expect.any(String));
    expect(loop.phase).toBe("listening");
    // The pause ends the turn while that recognition still runs: it is awaited, not repeated.
    feed(env, 0.9, QUIET);
    await settle();
    expect(loop.phase).toBe("thinking");
    expect(send).not.toHaveBeenCalled();
    early.resolve(" I like tea. ");
    await settle();
    expect(send).toHaveBeenCalledWith("I like tea.");
    expect(native.transcribed()).toEqual([samplesForBridge(finals[0])]);
    expect(native.cancelled).toEqual([]);
  });

  it("a recognition done before the pause ends waits for it", async () => {
    const { env, native, loop, send } = recorded(2.0);
    native.transcribe = ["Early bird."];
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    feed(env, 1.5, QUIET);
    await settle();
    expect(send).not.toHaveBeenCalled();
    feed(env, 0.6, QUIET);
    await settle();
    expect(send).toHaveBeenCalledWith("Early bird.");
    expect(native.transcribed()).toHaveLength(1);
  });

  it("speech after the pause began cancels and drops it; the turn's text is that of the final utterance", async () => {
    const { env, native, loop, send, finals, ids } = recorded();
    native.transcribe = ["I like", "I like tea with milk."];
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    // A pause shorter than 0.3 s starts nothing.
    feed(env, 0.2, QUIET);
    feed(env, 0.3, SPEECH);
    feed(env, 0.5, QUIET);
    await settle();
    expect(native.transcribed()).toHaveLength(1);
    feed(env, 0.4, SPEECH);
    await settle();
    expect(native.cancelled).toEqual([ids()[0]]);
    feed(env, 1.2, QUIET);
    await settle();
    expect(send).toHaveBeenCalledTimes(1);
    expect(send).toHaveBeenCalledWith("I like tea with milk.");
    expect(native.transcribed()).toHaveLength(2);
    expect(native.transcribed()[1]).toEqual(samplesForBridge(finals[0]));
    expect(finals[0]).toHaveLength(2.2 * 16_000);
    expect(ids()[1]).not.toBe(ids()[0]);
    expect(loop.error).toBeNull();
  });

  it("a failed recognition during the pause does not lose the turn: the utterance is recognised again", async () => {
    const { env, native, loop, send, finals } = recorded();
    native.transcribe = [{ reject: "busy" }, "Second time lucky."];
    await loop.toggle();
    speakTurn(env);
    await settle();
    expect(send).toHaveBeenCalledWith("Second time lucky.");
    const [first, second] = native.transcribed();
    expect(first).toEqual(samplesForBridge(finals[0]));
    expect(second).toEqual(first);
    expect(loop.error).toBeNull();
  });

  it("switching off during the pause cancels the recognition and sends nothing", async () => {
    const { env, native, loop, send, ids } = recorded();
    native.transcribe = [deferred<string>().promise];
    await loop.toggle();
    feed(env, 0.5, SPEECH);
    feed(env, 0.5, QUIET);
    await settle();
    await loop.toggle();
    expect(native.cancelled).toEqual([ids()[0]]);
    feed(env, 1, QUIET);
    await settle();
    expect(send).not.toHaveBeenCalled();
    expect(loop.getState()).toEqual({ active: false, phase: "idle", error: null });
  });
});
