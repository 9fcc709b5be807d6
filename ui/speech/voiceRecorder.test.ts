import { describe, expect, it, vi } from "vitest";
import { fakeAudio } from "./fakeAudio";
import { CAPTURE_WORKLET_SOURCE, VoiceRecorder } from "./voiceRecorder";

const block = (value: number, n = 128) => new Float32Array(n).fill(value);

describe("VoiceRecorder", () => {
  it("wires microphone → capture → silent gain → output and releases it all on stop", async () => {
    const env = fakeAudio(48_000);
    const recorder = new VoiceRecorder(env);
    await recorder.start();

    expect(env.constraints).toEqual([{ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }, video: false }]);
    const [context] = env.contexts;
    const node = env.lastNode();
    expect(node.processorName).toBe("cap");
    expect(env.moduleSources.get(context.modules[0])).toBe(CAPTURE_WORKLET_SOURCE);
    expect(env.releasedUrls).toEqual(context.modules);
    expect(context.sources[0].connections).toEqual([node]);
    expect(node.connections).toEqual([context.gains[0]]);
    expect(context.gains[0].gain.value).toBe(0);
    expect(context.gains[0].connections).toEqual([context.destination]);

    await recorder.stop();
    expect(node.disconnected).toBe(true);
    expect(env.streams[0].tracks.every((t) => t.stopped)).toBe(true);
    expect(context.closed).toBe(true);
  });

  it.each<[number, number[][], number[]]>([
    // 16 kHz frames are concatenated and handed back as they are.
    [16_000, [[0.1, 0.2], [0.3], [0.4, 0.5]], [0.1, 0.2, 0.3, 0.4, 0.5]],
    // 48 kHz keeps every third sample of the whole recording, across frame borders.
    [
      48_000,
      [
        [1, 0, 0, 2],
        [0, 0, 3, 0],
        [0, 4, 0, 0],
      ],
      [1, 2, 3, 4],
    ],
    // A length that is no multiple of three is rounded down.
    [
      48_000,
      [
        [1, 0, 0, 2],
        [0, 0, 3, 0],
        [0, 4],
      ],
      [1, 2, 3],
    ],
  ])("concatenates the frames in order and resamples them from %i Hz", async (rate, frames, expected) => {
    const env = fakeAudio(rate);
    const recorder = new VoiceRecorder(env);
    await recorder.start();
    for (const frame of frames) env.lastNode().post(Float32Array.from(frame));
    const samples = await recorder.stop();
    expect(samples).toBeInstanceOf(Float32Array);
    expect(Array.from(samples)).toEqual(Array.from(Float32Array.from(expected)));
  });

  it("hands back no samples when stopped before any frame or before starting", async () => {
    const env = fakeAudio(44_100);
    const started = new VoiceRecorder(env);
    await started.start();
    expect(await started.stop()).toHaveLength(0);
    expect(await new VoiceRecorder(env).stop()).toHaveLength(0);
  });

  it("calls the end-of-turn callback once, timed by the context's rate", async () => {
    const env = fakeAudio(16_000);
    const onEnd = vi.fn();
    const recorder = new VoiceRecorder(env);
    await recorder.start(onEnd, 0.6);
    const node = env.lastNode();
    // 1600-sample frames at 16 kHz last 0.1 s: 0.4 s of speech, then 0.5 s of quiet.
    for (let i = 0; i < 4; i++) node.post(block(0.2, 1600));
    for (let i = 0; i < 5; i++) node.post(block(0, 1600));
    expect(onEnd).not.toHaveBeenCalled();
    node.post(block(0, 1600)); // 0.6 s of quiet: the pause setting is reached
    expect(onEnd).toHaveBeenCalledTimes(1);
    for (let i = 0; i < 20; i++) node.post(block(0, 1600));
    expect(onEnd).toHaveBeenCalledTimes(1);
    // Capture goes on after the end of the turn until stop, yet the utterance ends 0.3 s into the pause.
    expect(await recorder.stop()).toHaveLength((0.4 + 0.3) * 16_000);
  });

  it("hands out the utterance 0.3 s into a pause after enough speech, and says when speech comes back", async () => {
    // 48 kHz, so the utterance is resampled; 480-sample frames last 0.01 s.
    const env = fakeAudio(48_000);
    const events: Array<string | Float32Array> = [];
    const recorder = new VoiceRecorder(env);
    await recorder.start(() => events.push("end"), 1.0, {
      paused: (utterance) => events.push(utterance),
      resumed: () => events.push("resumed"),
    });
    const node = env.lastNode();
    const post = (level: number, seconds: number) => {
      for (let i = 0; i < Math.round(seconds * 100); i++) node.post(block(level, 480));
    };
    // 0.2 s of speech is not enough: its pause hands out nothing.
    post(0.2, 0.2);
    post(0, 0.5);
    expect(events).toEqual([]);
    // With 0.4 s of speech in all, the next pause does, once its first 0.3 s are recorded.
    post(0.2, 0.2);
    post(0, 0.29);
    expect(events).toEqual([]);
    post(0, 0.01);
    expect(events).toHaveLength(1);
    const first = events[0] as Float32Array;
    expect(first).toHaveLength((0.2 + 0.5 + 0.2 + 0.3) * 16_000);
    // Speech again: that utterance is void, and the next pause hands out a longer one.
    post(0.2, 0.1);
    expect(events.slice(1)).toEqual(["resumed"]);
    post(0, 0.3);
    expect(events).toHaveLength(3);
    const second = events[2] as Float32Array;
    expect(second).toHaveLength((1.2 + 0.1 + 0.3) * 16_000);
    expect(Array.from(second.subarray(0, first.length))).toEqual(Array.from(first));
    // The pause goes on and ends the turn: stop hands back the very same samples.
    post(0, 0.7);
    expect(events.slice(3)).toEqual(["end"]);
    post(0, 0.5);
    expect(Array.from(await recorder.stop())).toEqual(Array.from(second));
  });

  it("a turn ended by the 30 s limit during speech keeps everything heard", async () => {
    const env = fakeAudio(16_000);
    const paused = vi.fn();
    const onEnd = vi.fn();
    const recorder = new VoiceRecorder(env);
    await recorder.start(onEnd, 1.1, { paused, resumed: () => {} });
    for (let i = 0; i < 300; i++) env.lastNode().post(block(0.2, 1600));
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(paused).not.toHaveBeenCalled();
    expect(await recorder.stop()).toHaveLength(30 * 16_000);
  });

  it("ignores frames that arrive after stop", async () => {
    const env = fakeAudio(16_000);
    const recorder = new VoiceRecorder(env);
    await recorder.start();
    const node = env.lastNode();
    node.post(block(0.5, 4));
    const port = node.port;
    expect(await recorder.stop()).toHaveLength(4);
    expect(port.onmessage).toBeNull();
  });

  it("rejects with the microphone's refusal and opens nothing", async () => {
    const env = fakeAudio();
    const refusal = new Error("The request is not allowed by the user agent");
    env.denyWith = refusal;
    await expect(new VoiceRecorder(env).start()).rejects.toBe(refusal);
    expect(env.contexts).toHaveLength(0);
  });

  it("releases the microphone and context when the worklet cannot be loaded", async () => {
    const env = fakeAudio();
    env.failAddModule = new Error("worklet refused");
    await expect(new VoiceRecorder(env).start()).rejects.toThrow("worklet refused");
    expect(env.streams[0].tracks[0].stopped).toBe(true);
    expect(env.contexts[0].closed).toBe(true);
    expect(env.releasedUrls).toHaveLength(1);
  });

  it("closes a microphone that opens after the recording was stopped", async () => {
    const env = fakeAudio();
    let open!: () => void;
    env.gate = new Promise((resolve) => (open = resolve));
    const recorder = new VoiceRecorder(env);
    const starting = recorder.start(vi.fn());
    expect(await recorder.stop()).toHaveLength(0);
    open();
    await starting;
    expect(env.streams[0].tracks[0].stopped).toBe(true);
    expect(env.contexts).toHaveLength(0);
  });
});

describe("capture worklet", () => {
  /** Runs the worklet source against a minimal worklet scope. */
  function loadProcessor() {
    const registered = new Map<string, new () => { process(inputs: Float32Array[][]): boolean }>();
    const posted: Array<{ data: unknown; transfer: unknown }> = [];
    class AudioWorkletProcessor {
      port = { postMessage: (data: unknown, transfer: unknown) => posted.push({ data, transfer }) };
    }
    const registerProcessor = (name: string, cls: new () => { process(inputs: Float32Array[][]): boolean }) => registered.set(name, cls);
    new Function("AudioWorkletProcessor", "registerProcessor", CAPTURE_WORKLET_SOURCE)(AudioWorkletProcessor, registerProcessor);
    const Cap = registered.get("cap");
    if (!Cap) throw new Error("the worklet registered no processor named cap");
    expect(Cap.name).toBe("Cap");
    return { processor: new Cap(), posted };
  }

  it("posts a copy of the first channel of the first input and keeps running", () => {
    const { processor, posted } = loadProcessor();
    const left = Float32Array.from([0.1, 0.2, 0.3]);
    const right = Float32Array.from([9, 9, 9]);
    expect(processor.process([[left, right], [Float32Array.from([7])]])).toBe(true);
    expect(posted).toHaveLength(1);
    const sent = posted[0].data as Float32Array;
    expect(Array.from(sent)).toEqual(Array.from(left));
    expect(sent).not.toBe(left);
    expect(posted[0].transfer).toEqual([sent.buffer]);
  });

  it("posts nothing without an input channel and still keeps running", () => {
    const { processor, posted } = loadProcessor();
    expect(processor.process([])).toBe(true);
    expect(processor.process([[]])).toBe(true);
    expect(posted).toHaveLength(0);
  });
});
