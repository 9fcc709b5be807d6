import { memo, useCallback, useRef } from "react";
import { highlight } from "../core/highlight";
import type { EvalState, Evaluation, Message, SavedCorrection } from "./ports";

function EvaluationView({ evaluation }: { evaluation: Evaluation }) {
  const alternative = evaluation.native_alternative ?? "";
  if (evaluation.english === false) {
    return (
      <>
        <div className="corr-original" dir="auto">
          {evaluation.original}
        </div>
        <span className="corr-label">Say it in English</span>
        <div className="corr-alternative" dir="auto">
          {alternative}
        </div>
      </>
    );
  }
  const issues = evaluation.issues ?? [];
  return (
    <>
      <div className="corr-original" dir="auto">
        {highlight(evaluation.original, issues).map((piece, index) =>
          piece.severity ? (
            <span key={index} className={`hl sev-${piece.severity}`}>
              {piece.text}
            </span>
          ) : (
            <span key={index}>{piece.text}</span>
          ),
        )}
      </div>
      {issues.length === 0 ? (
        <div className="corr-natural">Sounds natural.</div>
      ) : (
        <ul className="corr-issues">
          {issues.map((issue, index) => (
            <li key={index} className={`corr-issue sev-${issue.severity}`}>
              <span className="corr-label">{issue.type}</span>
              <div className="corr-explanation" dir="auto">
                {issue.explanation}
              </div>
              {issue.suggestion ? (
                <div className="corr-fix">
                  <s>{issue.span}</s>
                  {" → "}
                  <b>{issue.suggestion}</b>
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      )}
      {alternative !== "" && alternative !== evaluation.original ? (
        <>
          <span className="corr-label">More natural</span>
          <div className="corr-alternative" dir="auto">
            {alternative}
          </div>
        </>
      ) : null}
    </>
  );
}

interface CardProps {
  /** The learner message the card belongs to. */
  messageId: string;
  state: EvalState;
  saved: boolean;
  /** Without it the card has no star. */
  onStar?: (messageId: string, evaluation: Evaluation) => void;
}

/** One learner turn's correction; also drawn, finished and saved, by the saved corrections list. */
export const CorrectionCard = memo(function CorrectionCard({ messageId, state, saved, onStar }: CardProps) {
  if (state.status === "loading") {
    return (
      <div className="corr-item" dir="auto" data-testid="corr-card" data-message-id={messageId} data-status="loading">
        <div className="corr-loading">Checking…</div>
      </div>
    );
  }
  if (state.status === "error") {
    return (
      <div className="corr-item" dir="auto" data-testid="corr-card" data-message-id={messageId} data-status="error">
        <div className="corr-error">Couldn't evaluate: {state.message}</div>
      </div>
    );
  }
  const label = saved ? "Remove from saved" : "Save this correction";
  return (
    <div className="corr-item" dir="auto" data-testid="corr-card" data-message-id={messageId} data-status="done">
      {onStar ? (
        <button
          type="button"
          className={saved ? "corr-star saved" : "corr-star"}
          title={label}
          aria-label={label}
          onClick={() => onStar(messageId, state.result)}
        >
          {saved ? "★" : "☆"}
        </button>
      ) : null}
      <EvaluationView evaluation={state.result} />
    </div>
  );
});

/**
 * The ids of the learner's messages, as the same array for as long as they stay the
 * same, so the pane is left alone while a reply streams.
 */
export function useLearnerIds(messages: readonly Message[]): readonly string[] {
  const previous = useRef<readonly string[]>([]);
  const ids = messages.filter((message) => message.role === "user").map((message) => message.id);
  const known = previous.current;
  if (ids.length !== known.length || ids.some((id, index) => id !== known[index])) previous.current = ids;
  return previous.current;
}

interface PaneProps {
  learnerIds: readonly string[];
  evals: Readonly<Record<string, EvalState>>;
  saved: readonly SavedCorrection[];
  currentId: string;
  onToggle: (messageId: string, convId: string, evaluation: Evaluation) => void;
}

export const CorrectionsPane = memo(function CorrectionsPane({ learnerIds, evals, saved, currentId, onToggle }: PaneProps) {
  const onStar = useCallback(
    (messageId: string, evaluation: Evaluation) => onToggle(messageId, currentId, evaluation),
    [onToggle, currentId],
  );
  const savedIds = new Set(saved.map((entry) => entry.id));
  const cards = [];
  for (let index = learnerIds.length - 1; index >= 0; index--) {
    const id = learnerIds[index];
    const state = evals[id];
    if (state) cards.push(<CorrectionCard key={id} messageId={id} state={state} saved={savedIds.has(id)} onStar={onStar} />);
  }
  return (
    // Live: a card that arrives, or turns from "Checking…" into its verdict, is read out.
    <aside className="corrections" id="corrections" aria-labelledby="corrections-heading" aria-live="polite">
      <div className="pane-heading" id="corrections-heading">
        Corrections
      </div>
      {learnerIds.length === 0 ? (
        <div className="pane-empty">Your phrasing feedback will appear here, turn by turn.</div>
      ) : (
        <div className="corr-list">{cards}</div>
      )}
    </aside>
  );
});
