import { useEffect } from "react";
import type { HandsFreePhase, HandsFreeState, SendTurn } from "../speech/handsFreeLoop";
import type { PushToTalkPhase, PushToTalkState } from "../speech/pushToTalk";
import { useStore, type Observable } from "./useStore";
import "./voice.css";

export interface VoiceController<S> extends Observable<S> {
  toggle(): Promise<void> | void;
}

export interface HandsFreeController extends VoiceController<HandsFreeState> {
  refresh?(send: SendTurn, vadPause: number | undefined): void;
}

const HANDS_FREE_LABELS: Record<HandsFreePhase, string> = {
  idle: "Hands-free",
  preparing: "Preparing…",
  listening: "● Listening — Stop",
  thinking: "Thinking…",
};

export const SPEAK_LABELS: Record<PushToTalkPhase, string> = {
  idle: "Speak",
  preparing: "Preparing…",
  recording: "Stop ●",
  transcribing: "Hearing…",
};

interface VoiceButtonsProps {
  pushToTalk: VoiceController<PushToTalkState>;
  handsFree: HandsFreeController;
  /** A turn is in flight. */
  busy: boolean;
  /** Silences speech being played before the microphone opens. */
  stopSpeech: () => void;
  /** The engine's send and the pause setting as of this render, for the next hands-free recording. */
  send?: SendTurn;
  vadPause?: number;
}

export function VoiceButtons({ pushToTalk, handsFree, busy, stopSpeech, send, vadPause }: VoiceButtonsProps) {
  const talk = useStore(pushToTalk);
  const loop = useStore(handsFree);

  useEffect(() => {
    if (send) handsFree.refresh?.(send, vadPause);
  });

  const loopClass =
    loop.phase === "listening" ? " is-listening" : loop.phase === "preparing" || loop.phase === "thinking" ? " is-working" : "";
  const speakDisabled = busy || loop.active || talk.phase === "preparing" || talk.phase === "transcribing";

  return (
    <>
      <button
        type="button"
        id="hands-free-button"
        className={`voice-btn hands-free${loopClass}`}
        title="Continuous voice — speak without pressing Send; it stops listening when you pause"
        aria-pressed={loop.active}
        onClick={() => void handsFree.toggle()}
      >
        {HANDS_FREE_LABELS[loop.phase]}
      </button>
      <button
        type="button"
        id="speak-button"
        className={`voice-btn speak${talk.phase === "recording" ? " is-recording" : ""}`}
        title="Speak instead of typing"
        disabled={speakDisabled}
        onClick={() => {
          stopSpeech();
          void pushToTalk.toggle();
        }}
      >
        {SPEAK_LABELS[talk.phase]}
      </button>
    </>
  );
}

interface VoiceErrorLineProps {
  pushToTalk: Observable<PushToTalkState>;
  handsFree: Observable<HandsFreeState>;
}

/** The push-to-talk error if there is one, otherwise the hands-free error; nothing when neither. */
export function VoiceErrorLine({ pushToTalk, handsFree }: VoiceErrorLineProps) {
  const talkError = useStore(pushToTalk).error;
  const loopError = useStore(handsFree).error;
  const error = talkError ?? loopError;
  if (!error) return null;
  return (
    <div className="voice-error" id="voice-error" role="alert">
      {error}
    </div>
  );
}
