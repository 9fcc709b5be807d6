// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "../core/observable";
import type { HandsFreeState } from "../speech/handsFreeLoop";
import type { PushToTalkState } from "../speech/pushToTalk";
import { VoiceButtons, VoiceErrorLine } from "./VoiceButtons";

afterEach(cleanup);

class FakeController<S> extends StateCell<S> {
  toggle = vi.fn(async () => {});
  refresh = vi.fn();
}

function setup(talk: Partial<PushToTalkState> = {}, loop: Partial<HandsFreeState> = {}, busy = false) {
  const pushToTalk = new FakeController<PushToTalkState>({ phase: "idle", error: null, ...talk });
  const handsFree = new FakeController<HandsFreeState>({ active: false, phase: "idle", error: null, ...loop });
  const stopSpeech = vi.fn();
  const send = vi.fn();
  const view = render(
    <>
      <VoiceErrorLine pushToTalk={pushToTalk} handsFree={handsFree} />
      <VoiceButtons pushToTalk={pushToTalk} handsFree={handsFree} busy={busy} stopSpeech={stopSpeech} send={send} vadPause={1.7} />
    </>,
  );
  const speak = view.container.querySelector<HTMLButtonElement>("#speak-button")!;
  const handsFreeButton = view.container.querySelector<HTMLButtonElement>("#hands-free-button")!;
  return { pushToTalk, handsFree, stopSpeech, send, speak, handsFreeButton, view };
}

describe("speak button", () => {
  it.each<[PushToTalkState["phase"], string, boolean, boolean]>([
    ["idle", "Speak", true, false],
    ["preparing", "Preparing…", false, false],
    ["recording", "Stop ●", true, true],
    ["transcribing", "Hearing…", false, false],
  ])("in %s reads %s", (phase, label, enabled, errorColour) => {
    const { speak } = setup({ phase });
    expect(speak.textContent).toBe(label);
    expect(speak.disabled).toBe(!enabled);
    expect(speak.classList.contains("is-recording")).toBe(errorColour);
    expect(speak.title).toBe("Speak instead of typing");
  });

  it.each<[string, boolean, Partial<HandsFreeState>]>([
    ["a turn is in flight", true, {}],
    ["hands-free is active", false, { active: true, phase: "listening" }],
  ])("is disabled while %s", (_name, busy, loop) => {
    expect(setup({}, loop, busy).speak.disabled).toBe(true);
  });

  it("silences speech output before toggling", () => {
    const { speak, stopSpeech, pushToTalk } = setup();
    fireEvent.click(speak);
    expect(stopSpeech).toHaveBeenCalledTimes(1);
    expect(pushToTalk.toggle).toHaveBeenCalledTimes(1);
    expect(stopSpeech.mock.invocationCallOrder[0]).toBeLessThan(pushToTalk.toggle.mock.invocationCallOrder[0]);
  });
});

describe("hands-free button", () => {
  it.each<[Partial<HandsFreeState>, string, string]>([
    [{ active: false, phase: "idle" }, "Hands-free", ""],
    [{ active: false, phase: "preparing" }, "Preparing…", "is-working"],
    [{ active: true, phase: "listening" }, "● Listening — Stop", "is-listening"],
    [{ active: true, phase: "thinking" }, "Thinking…", "is-working"],
  ])("%o reads %s", (loop, label, colour) => {
    const { handsFreeButton } = setup({}, loop);
    expect(handsFreeButton.textContent).toBe(label);
    expect(handsFreeButton.disabled).toBe(false);
    expect(handsFreeButton.className.replace(/voice-btn|hands-free/g, "").trim()).toBe(colour);
    expect(handsFreeButton.title).toBe("Continuous voice — speak without pressing Send; it stops listening when you pause");
  });

  it("toggles even while a turn is in flight, and follows the controller", () => {
    const { handsFreeButton, handsFree } = setup({}, {}, true);
    fireEvent.click(handsFreeButton);
    expect(handsFree.toggle).toHaveBeenCalledTimes(1);
    act(() => handsFree.set({ active: true, phase: "listening", error: null }));
    expect(handsFreeButton.textContent).toBe("● Listening — Stop");
  });

  it("hands the latest send function and pause setting to the loop", () => {
    const { handsFree, send } = setup();
    expect(handsFree.refresh).toHaveBeenLastCalledWith(send, 1.7);
  });
});

describe("voice error line", () => {
  it.each<[string | null, string | null, string | null]>([
    [null, null, null],
    ["microphone unavailable", null, "microphone unavailable"],
    [null, "Couldn't download the speech model. Check your connection.", "Couldn't download the speech model. Check your connection."],
    ["transcription failed", "Couldn't download the speech model. Check your connection.", "transcription failed"],
  ])("push-to-talk %s, hands-free %s → %s", (talkError, loopError, shown) => {
    setup({ error: talkError }, { error: loopError });
    const line = screen.queryByRole("alert");
    expect(line?.textContent ?? null).toBe(shown);
  });

  it("appears and disappears with the error", () => {
    const { pushToTalk } = setup();
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => pushToTalk.set({ phase: "idle", error: "microphone unavailable" }));
    expect(screen.getByRole("alert").textContent).toBe("microphone unavailable");
    act(() => pushToTalk.set({ phase: "preparing", error: null }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
