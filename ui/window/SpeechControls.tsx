// The top bar's speech controls: the voice note while the voice model is prepared,
// the two toggles, and the help pop-up that explains them.

import { useEffect, useRef, useState } from "react";
import type { SpeechPlayer } from "../speech/speechPlayer";
import { useStore } from "./useStore";
import "./speech.css";

export const SPEECH_TEXTS = {
  preparing: "Preparing voice…",
  preparingTip: "One-time ~305 MB voice model download",
  replies: "Speak replies",
  repliesTip: "Read the assistant's reply out loud",
  corrections: "Speak corrections",
  correctionsTip: "Also read the suggested correction out loud",
  helpName: "What do these toggles do?",
  repliesHelp: "the assistant's answer is read aloud.",
  correctionsHelp: "the suggested better phrasing is read aloud too.",
} as const;

function HelpButton() {
  const [open, setOpen] = useState(false);
  const place = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    if (!open) return;
    // A press anywhere but the "?" and the pop-up closes it; the "?" toggles by itself.
    const onPress = (event: PointerEvent) => {
      if (!place.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [open]);

  return (
    <span className="speech-help" ref={place}>
      <button
        type="button"
        className={open ? "help-btn active" : "help-btn"}
        id="speech-help-button"
        aria-label={SPEECH_TEXTS.helpName}
        aria-expanded={open}
        aria-controls="speech-help"
        onClick={() => setOpen((was) => !was)}
      >
        ?
      </button>
      {open ? (
        <div className="speech-help-pop" id="speech-help">
          <p>
            <b>{SPEECH_TEXTS.replies}</b> — {SPEECH_TEXTS.repliesHelp}
          </p>
          <p>
            <b>{SPEECH_TEXTS.corrections}</b> — {SPEECH_TEXTS.correctionsHelp}
          </p>
        </div>
      ) : null}
    </span>
  );
}

export function SpeechControls({ player }: { player: SpeechPlayer }) {
  const { phase, speakReplies, voiceCorrections } = useStore(player);
  return (
    <>
      {phase === "preparing" ? (
        <span className="voice-note" id="voice-note" role="status" title={SPEECH_TEXTS.preparingTip}>
          {SPEECH_TEXTS.preparing}
        </span>
      ) : null}
      {player.supported ? (
        <>
          <label className="speech-toggle" title={SPEECH_TEXTS.repliesTip}>
            <input
              type="checkbox"
              id="speak-replies"
              checked={speakReplies}
              onChange={(event) => player.setSpeakReplies(event.target.checked)}
            />
            {SPEECH_TEXTS.replies}
          </label>
          <label className="speech-toggle" title={SPEECH_TEXTS.correctionsTip}>
            <input
              type="checkbox"
              id="speak-corrections"
              checked={voiceCorrections}
              onChange={(event) => player.setVoiceCorrections(event.target.checked)}
            />
            {SPEECH_TEXTS.corrections}
          </label>
          <HelpButton />
        </>
      ) : null}
    </>
  );
}
