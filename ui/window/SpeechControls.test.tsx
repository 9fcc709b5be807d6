// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKeyValueStore } from "../core/stores";
import { deferred } from "../core/testing/deferred";
import { voiceNative } from "../speech/speechPlaybackFakes";
import { createSpeechPlayer } from "../speech/speechPlayer";
import { SpeechControls } from "./SpeechControls";

afterEach(cleanup);

function setup() {
  const native = voiceNative();
  const player = createSpeechPlayer({ kv: memoryKeyValueStore(), invoke: native.invoke });
  const view = render(
    <div>
      <SpeechControls player={player} />
      <button type="button">elsewhere</button>
    </div>,
  );
  return { native, player, view };
}

describe("SpeechControls", () => {
  it("shows the voice note only while the voice model is prepared", async () => {
    const { native, player, view } = setup();
    expect(view.container.querySelector("#voice-note")).toBeNull();
    const download = deferred<null>();
    native.prepare = [download];
    act(() => void player.speakReply("Hello"));
    const note = view.container.querySelector<HTMLElement>("#voice-note")!;
    expect(note.textContent).toBe("Preparing voice…");
    expect(note.title).toBe("One-time ~305 MB voice model download");
    await act(async () => {
      download.resolve(null);
      await Promise.resolve();
    });
    expect(view.container.querySelector("#voice-note")).toBeNull();
  });

  it("the toggles show and set the player's choices", () => {
    const { player } = setup();
    const replies = screen.getByLabelText<HTMLInputElement>("Speak replies");
    const corrections = screen.getByLabelText<HTMLInputElement>("Speak corrections");
    expect([replies.checked, corrections.checked]).toEqual([true, true]);
    expect(replies.closest("label")!.title).toBe("Read the assistant's reply out loud");
    expect(corrections.closest("label")!.title).toBe("Also read the suggested correction out loud");

    fireEvent.click(replies);
    expect([player.speakReplies, player.voiceCorrections]).toEqual([false, true]);
    fireEvent.click(corrections);
    expect(player.voiceCorrections).toBe(false);
    expect([replies.checked, corrections.checked]).toEqual([false, false]);
    act(() => player.setSpeakReplies(true));
    expect(replies.checked).toBe(true);
  });

  it("the help pop-up opens and closes on the ?, stays for presses inside it, and closes on a press outside", () => {
    setup();
    const help = screen.getByRole("button", { name: "What do these toggles do?" });
    expect(help.textContent).toBe("?");
    const pop = () => document.getElementById("speech-help");
    expect(pop()).toBeNull();

    fireEvent.click(help);
    expect(pop()!.textContent).toBe(
      "Speak replies — the assistant's answer is read aloud.Speak corrections — the suggested better phrasing is read aloud too.",
    );
    expect([...pop()!.querySelectorAll("b")].map((b) => b.textContent)).toEqual(["Speak replies", "Speak corrections"]);
    fireEvent.click(help);
    expect(pop()).toBeNull();

    fireEvent.click(help);
    fireEvent.pointerDown(pop()!.querySelector("p")!);
    expect(pop()).not.toBeNull();
    // Pressing the ? itself is its own toggle, not a press outside.
    fireEvent.pointerDown(help);
    fireEvent.click(help);
    expect(pop()).toBeNull();

    fireEvent.click(help);
    fireEvent.pointerDown(screen.getByText("elsewhere"));
    expect(pop()).toBeNull();
  });
});
