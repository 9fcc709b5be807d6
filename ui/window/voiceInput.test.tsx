// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "../core/bridge";
import { StateCell } from "../core/observable";
import { DownloadProgressStore } from "../speech/downloadProgress";
import { fakeAudio } from "../speech/fakeAudio";
import { HandsFreeLoop } from "../speech/handsFreeLoop";
import { PushToTalk } from "../speech/pushToTalk";
import { feed, scriptedNative, settle } from "../speech/speechTesting";
import { VoiceRecorder } from "../speech/voiceRecorder";
import { voiceSlots } from "./voiceInput";

afterEach(cleanup);

class FakeEngine extends StateCell<{ busy: boolean }> {
  sent: string[] = [];
  // A method, as on the real engine: the slot must keep its receiver.
  async send(text: string) {
    this.sent.push(text);
  }
}

function setup() {
  const env = fakeAudio(16_000);
  const native = scriptedNative();
  const bridge = createBridge({ call: async () => '{"ok":null}' });
  const onText = vi.fn();
  const engine = new FakeEngine({ busy: false });
  const settings = new StateCell<{ vadPause?: number }>({});
  const stopSpeech = vi.fn();
  const speech = { invoke: native.invoke, createRecorder: () => new VoiceRecorder(env) };
  const voice = {
    pushToTalk: new PushToTalk(onText, speech),
    handsFree: new HandsFreeLoop((text) => engine.send(text), undefined, speech),
    downloads: new DownloadProgressStore(bridge.listen),
  };
  const slots = voiceSlots(voice, { engine, settings, stopSpeech });
  const view = render(
    <>
      {slots.downloadBar}
      {slots.voiceError}
      {slots.voiceButtons}
    </>,
  );
  const button = (id: string) => view.container.querySelector<HTMLButtonElement>(id)!;
  return { env, native, bridge, onText, engine, settings, stopSpeech, voice, view, button };
}

describe("voice input in the window", () => {
  it("Speak then Stop hands the recognised text over and silences playback first", async () => {
    const { env, native, onText, stopSpeech, button } = setup();
    native.transcribe = ["Good morning"];
    await act(async () => {
      fireEvent.click(button("#speak-button"));
      await settle();
    });
    expect(button("#speak-button").textContent).toBe("Stop ●");
    feed(env, 0.3, 0.2);
    await act(async () => {
      fireEvent.click(button("#speak-button"));
      await settle();
    });
    expect(onText).toHaveBeenCalledWith("Good morning");
    expect(stopSpeech).toHaveBeenCalledTimes(2);
    expect(button("#speak-button").textContent).toBe("Speak");
  });

  it("disables Speak while the engine is busy", () => {
    const { engine, button } = setup();
    expect(button("#speak-button").disabled).toBe(false);
    act(() => engine.set({ busy: true }));
    expect(button("#speak-button").disabled).toBe(true);
  });

  it("hands-free sends through the engine and uses the pause setting of the moment", async () => {
    const { env, engine, settings, button, view } = setup();
    act(() => settings.set({ vadPause: 2.0 }));
    await act(async () => {
      fireEvent.click(button("#hands-free-button"));
      await settle();
    });
    expect(button("#hands-free-button").textContent).toBe("● Listening — Stop");
    await act(async () => {
      feed(env, 0.5, 0.2);
      feed(env, 1.5, 0.001);
      await settle();
    });
    expect(engine.sent).toEqual([]);
    await act(async () => {
      feed(env, 0.6, 0.001);
      await settle();
    });
    expect(engine.sent).toEqual(["hello"]);
    expect(view.container.querySelector("#voice-error")).toBeNull();
  });

  it("shows the voice error line when the microphone is refused", async () => {
    const { env, button, view } = setup();
    env.denyWith = new Error("Permission denied");
    await act(async () => {
      fireEvent.click(button("#hands-free-button"));
      await settle();
    });
    expect(view.container.querySelector("#voice-error")!.textContent).toBe("Permission denied");
    expect(button("#hands-free-button").textContent).toBe("Hands-free");
  });

  it("shows the download bar once the download store follows the events", async () => {
    const { voice, bridge, view } = setup();
    await voice.downloads.start();
    act(() => bridge.deliver("model-progress", '{"label":"speech model","received":2000000,"total":4000000}'));
    expect(view.container.querySelector("#download-text")!.textContent).toBe("Downloading speech model… 50% (2/4 MB)");
    act(() => bridge.deliver("model-download-finished", "null"));
    expect(view.container.querySelector("#download-bar")).toBeNull();
  });
});
