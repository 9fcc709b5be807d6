// The review session's content: one card at a time, the learner's answer compared word
// by word, and the grade (the comparison's, or the learner's own with keys 1–4).
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { GRADES, GRADE_NAMES, type ReviewGrade } from "../core/answerCheck";
import { highlight } from "../core/highlight";
import type { ReviewCard } from "../core/reviewCards";
import type { ReviewDeck } from "../core/reviewDeck";
import { ReviewSession } from "../core/reviewSession";
import type { PushToTalkState } from "../speech/pushToTalk";
import { useStore, type Observable } from "./useStore";
import { SPEAK_LABELS, type VoiceController } from "./VoiceButtons";
import "./review.css";

const TYPE_NAMES: Record<string, string> = {
  grammar: "Grammar",
  vocabulary: "Word choice",
  naturalness: "Naturalness",
  pronunciation: "Pronunciation",
};

/** Push-to-talk, the same recogniser and microphone as the composer's. */
export interface ReviewVoice {
  pushToTalk: VoiceController<PushToTalkState>;
  /** While the dialog is open the recognised text comes here instead of the composer; returns the undo. */
  listen: (onText: (text: string) => void) => () => void;
  /** Silences speech being played before the microphone opens. */
  stopSpeech?: () => void;
}

interface ReviewDialogProps {
  deck: Pick<ReviewDeck, "dueCards" | "grade">;
  /** After each answer: speaks the better phrasing when spoken corrections are on. */
  onChecked?: (card: ReviewCard) => void;
  voice?: ReviewVoice;
}

const IDLE_TALK: Observable<PushToTalkState> = {
  subscribe: () => () => {},
  getState: () => IDLE_TALK_STATE,
};
const IDLE_TALK_STATE: PushToTalkState = { phase: "idle", error: null };

function CardSentence({ card }: { card: ReviewCard }) {
  return (
    <div className="review-sentence" id="review-sentence" dir="auto">
      {highlight(card.sentence, [{ span: card.span, severity: card.severity || "high" }]).map((piece, index) =>
        piece.severity ? (
          <span key={index} className={`hl sev-${piece.severity}`}>
            {piece.text}
          </span>
        ) : (
          <span key={index}>{piece.text}</span>
        ),
      )}
    </div>
  );
}

export function ReviewDialog({ deck, onChecked, voice }: ReviewDialogProps) {
  // One sitting per opening: the cards due when the dialog opened.
  const session = useMemo(() => new ReviewSession(deck, onChecked), [deck, onChecked]);
  const { card, index, total, hinted, checked, graded } = useStore(session);
  const [answer, setAnswer] = useState("");
  const talk = useStore(voice?.pushToTalk ?? IDLE_TALK);
  const field = useRef<HTMLTextAreaElement>(null);
  // After a check the keys grade: the focus stays in the dialog even when the button that
  // had it (Speak) is gone.
  useEffect(() => {
    if (checked && !field.current?.closest(".review")?.contains(document.activeElement)) field.current?.focus();
  }, [checked]);
  // A spoken answer is checked as soon as it is recognised.
  useEffect(
    () =>
      voice?.listen((text) => {
        if (session.getState().checked) return;
        setAnswer(text);
        session.check(text);
      }),
    [voice, session],
  );

  const grade = (chosen?: ReviewGrade) => {
    session.grade(chosen);
    setAnswer("");
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const typing = event.target instanceof HTMLTextAreaElement && !checked;
    if (!typing && !event.ctrlKey && !event.altKey && !event.metaKey && /^[1-4]$/.test(event.key)) {
      event.preventDefault();
      grade(GRADES[Number(event.key) - 1]);
    } else if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      if (checked) grade();
      else session.check(answer);
    }
  };

  if (!card) {
    return (
      <div className="review" id="review-done">
        {total === 0 ? "Nothing to review now." : `All done for now: ${graded} ${graded === 1 ? "card" : "cards"} reviewed.`}
      </div>
    );
  }
  return (
    <div className="review" id="review-session" data-card-id={card.id} onKeyDown={onKeyDown}>
      <div className="review-count muted" id="review-count">
        Card {index + 1} of {total}
      </div>
      <span className="corr-label" id="review-type">
        {TYPE_NAMES[card.type] ?? card.type}
      </span>
      <CardSentence card={card} />
      <div className="review-explanation">{card.explanation}</div>
      {hinted ? (
        <div className="review-hint" id="review-hint-text">
          Try: {card.suggestion}
        </div>
      ) : null}
      <label className="review-prompt" htmlFor="review-answer">
        {voice ? "Say it right: speak or type the corrected sentence" : "Say it right: type the corrected sentence"}
      </label>
      <textarea
        ref={field}
        id="review-answer"
        rows={2}
        value={answer}
        readOnly={checked !== null}
        onChange={(event) => setAnswer(event.target.value)}
        dir="auto"
      />
      {checked ? (
        <>
          <div className="review-diff" id="review-diff" dir="auto">
            {checked.comparison.diff.map((word, at) => (
              <span key={at} className={`diff-word ${word.kind}`} data-kind={word.kind}>
                {word.word}
              </span>
            ))}
          </div>
          <div className="review-answer" id="review-target" dir="auto">
            {card.answer}
          </div>
          {card.natural ? (
            <div className="review-natural" dir="auto">
              More natural: {card.natural}
            </div>
          ) : null}
        </>
      ) : (
        <div className="review-actions">
          {voice ? (
            <button
              type="button"
              className={talk.phase === "recording" ? "small-btn is-recording" : "small-btn"}
              id="review-speak"
              title="Say the corrected sentence"
              disabled={talk.phase === "preparing" || talk.phase === "transcribing"}
              onClick={() => {
                voice.stopSpeech?.();
                void voice.pushToTalk.toggle();
              }}
            >
              {SPEAK_LABELS[talk.phase]}
            </button>
          ) : null}
          <button type="button" className="small-btn" id="review-check" onClick={() => session.check(answer)}>
            Check
          </button>
          <button type="button" className="small-btn" id="review-hint" disabled={hinted} onClick={session.hint}>
            Hint
          </button>
        </div>
      )}
      {talk.error ? (
        <div className="review-voice-error" id="review-voice-error" role="alert">
          {talk.error}
        </div>
      ) : null}
      <div className="review-grades" role="group" aria-label="Grade">
        {GRADES.map((value, at) => (
          <button
            key={value}
            type="button"
            className={checked?.grade === value ? "small-btn review-grade suggested" : "small-btn review-grade"}
            data-grade={at + 1}
            title={`Key ${at + 1}`}
            onClick={() => grade(value)}
          >
            {at + 1} {GRADE_NAMES[value]}
          </button>
        ))}
      </div>
    </div>
  );
}
