import { describe, expect, it, vi } from "vitest";
import { fakeAudio } from "./fakeAudio";
import { PushToTalk } from "./pushToTalk";
import { deferred, feed, phaseLog, scriptedNative, settle } from "./speechTesting";
import { VoiceRecorder } from "./voiceRecorder";

function setup(rate = 16_000) {
  const env = fakeAudio(rate);
  const native = scriptedNative();
  const onText = vi.fn();
  const ptt = new PushToTalk(onText, { invoke: native.invoke, createRecorder: () => new VoiceRecorder(env) });
  const phases = phaseLog(ptt);
  return { env, native, onText, ptt, phases };
}

describe("PushToTalk", () => {
  it("prepares once, records, and hands over the trimmed text", async () => {
    const { env, native, onText, ptt, phases } = setup();
    native.transcribe = ["  Hello there. \n"];
    await ptt.toggle();
    expect(ptt.phase).toBe("recording");
    feed(env, 0.2, 0.3);
    await ptt.toggle();
    expect(phases).toEqual(["preparing", "recording", "transcribing", "idle"]);
    expect(onText).toHaveBeenCalledWith("Hello there.");
    expect(ptt.error).toBeNull();
    // The samples cross as a plain array of numbers, at 16 kHz unchanged.
    const [samples] = native.transcribed();
    expect(Array.isArray(samples)).toBe(true);
    expect(samples).toHaveLength(3200);
    expect(samples[0]).toBeCloseTo(0.3, 6);
    expect(env.streams[0].tracks[0].stopped).toBe(true);

    // The second recording does not prepare again and stays "idle" while the microphone opens.
    phases.length = 0;
    await ptt.toggle();
    expect(phases).toEqual(["recording"]);
    expect(native.calls.filter((c) => c.name === "prepare_stt")).toHaveLength(1);
  });

  it("sends a third of the samples (rounded down) from a 48 kHz microphone", async () => {
    const { env, native, ptt } = setup(48_000);
    await ptt.toggle();
    env.lastNode().post(new Float32Array(1000).fill(0.5));
    await ptt.toggle();
    expect(native.transcribed()[0]).toHaveLength(333);
  });

  it.each<[string, (n: ReturnType<typeof setup>) => void, string, string[]]>([
    [
      "prepare_stt fails",
      ({ native }) => (native.prepare = [{ reject: "download already in progress" }]),
      "Couldn't download the speech model. Check your connection.",
      ["preparing", "idle"],
    ],
    [
      "the microphone is refused",
      ({ env }) => (env.denyWith = new Error("The request is not allowed by the user agent")),
      "The request is not allowed by the user agent",
      ["preparing", "idle"],
    ],
    [
      "the microphone fails with a non-error value",
      ({ env }) => (env.denyWith = "no device"),
      "microphone unavailable",
      ["preparing", "idle"],
    ],
  ])("returns to idle with an error when %s", async (_name, arrange, error, expectedPhases) => {
    const s = setup();
    arrange(s);
    await s.ptt.toggle();
    expect(s.phases).toEqual(expectedPhases);
    expect(s.ptt.getState()).toEqual({ phase: "idle", error });
    expect(s.env.streams.every((stream) => stream.tracks[0].stopped)).toBe(true);
  });

  it("prepares again after a failed preparation, and the next begin clears the error", async () => {
    const { native, ptt } = setup();
    native.prepare = [{ reject: "HTTP response code said error" }, null];
    await ptt.toggle();
    expect(ptt.error).toBe("Couldn't download the speech model. Check your connection.");
    await ptt.toggle();
    expect(ptt.getState()).toEqual({ phase: "recording", error: null });
    expect(native.calls.map((c) => c.name)).toEqual(["prepare_stt", "prepare_stt"]);
  });

  it("does not prepare again after a refused microphone once preparation succeeded", async () => {
    const { env, native, ptt } = setup();
    env.denyWith = new Error("denied");
    await ptt.toggle();
    env.denyWith = null;
    await ptt.toggle();
    expect(ptt.phase).toBe("recording");
    expect(native.calls.map((c) => c.name)).toEqual(["prepare_stt"]);
  });

  it.each<[string, unknown, string]>([
    ["a native error text", "no audio captured", "transcription failed"],
    ["an error object", new Error("bridge went away"), "bridge went away"],
  ])("shows a failed transcription (%s) and returns to idle", async (_name, reason, error) => {
    const { native, onText, ptt, phases } = setup();
    native.transcribe = [{ reject: reason }];
    await ptt.toggle();
    // Stopped before any frame arrived: an empty array goes out.
    await ptt.toggle();
    expect(native.transcribed()).toEqual([[]]);
    expect(ptt.getState()).toEqual({ phase: "idle", error });
    expect(phases.slice(-2)).toEqual(["transcribing", "idle"]);
    expect(onText).not.toHaveBeenCalled();
    // The next recording starts cleanly.
    await ptt.toggle();
    expect(ptt.getState()).toEqual({ phase: "recording", error: null });
  });

  it("hands over nothing for an empty or blank result, without an error", async () => {
    const { native, onText, ptt } = setup();
    for (const result of ["", "   \n "]) {
      native.transcribe = [result];
      await ptt.toggle();
      await ptt.toggle();
    }
    expect(onText).not.toHaveBeenCalled();
    expect(ptt.getState()).toEqual({ phase: "idle", error: null });
  });

  it("ignores presses while preparing, while transcribing and while the microphone opens", async () => {
    const { env, native, ptt } = setup();
    const prepare = deferred<null>();
    native.prepare = [prepare.promise];
    const first = ptt.toggle();
    expect(ptt.phase).toBe("preparing");
    await ptt.toggle();
    prepare.resolve(null);
    await first;
    expect(env.streams).toHaveLength(1);

    const transcription = deferred<string>();
    native.transcribe = [transcription.promise];
    const finishing = ptt.toggle();
    await settle();
    expect(ptt.phase).toBe("transcribing");
    await ptt.toggle();
    transcription.resolve("ok");
    await finishing;
    expect(native.transcribed()).toHaveLength(1);

    // Prepared: the phase stays "idle" while the microphone opens; a second press waits its turn.
    const gate = deferred<void>();
    env.gate = gate.promise;
    const opening = ptt.toggle();
    expect(ptt.phase).toBe("idle");
    await ptt.toggle();
    gate.resolve();
    await opening;
    expect(ptt.phase).toBe("recording");
    expect(env.streams).toHaveLength(2);
  });
});
