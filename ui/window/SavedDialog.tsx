// The saved corrections dialog's contents: every starred correction, newest first,
// with the way back to the conversation it came from.

import { useCallback, useEffect, useRef } from "react";
import { CorrectionCard } from "./Corrections";
import type { Evaluation, SavedCorrection } from "./ports";
import { useStore, type Observable } from "./useStore";
import "./saved.css";

export const SAVED_EMPTY_HINT = "Star a correction card (☆) to save it here.";

interface SavedDialogProps {
  saved: Observable<readonly SavedCorrection[]> & { remove(id: string): void };
  /** The engine's openConversation. */
  onOpenConversation: (convId: string) => void;
  onClose: () => void;
}

export function SavedDialog({ saved, onOpenConversation, onClose }: SavedDialogProps) {
  const list = useStore(saved);
  const root = useRef<HTMLDivElement>(null);
  // The pressed star leaves with its entry: the focus goes to the next entry's star, or
  // the previous one's, or the dialog's close button.
  const focusAfter = useRef<string | null | undefined>(undefined);
  const unstar = useCallback(
    (messageId: string, _evaluation: Evaluation) => {
      const ids = saved.getState().map((entry) => entry.id);
      const at = ids.indexOf(messageId);
      focusAfter.current = ids[at + 1] ?? ids[at - 1] ?? null;
      saved.remove(messageId);
    },
    [saved],
  );
  useEffect(() => {
    const target = focusAfter.current;
    if (target === undefined) return;
    focusAfter.current = undefined;
    const dialog = root.current?.closest<HTMLElement>('[role="dialog"]');
    const card = [...(dialog?.querySelectorAll<HTMLElement>("[data-message-id]") ?? [])].find(
      (element) => element.dataset.messageId === target,
    );
    const star = card?.querySelector<HTMLElement>(".corr-star");
    (star ?? dialog?.querySelector<HTMLElement>(".modal-close"))?.focus();
  }, [list]);
  if (list.length === 0) {
    return (
      <div className="hint" id="saved-empty" ref={root}>
        {SAVED_EMPTY_HINT}
      </div>
    );
  }
  return (
    <div className="saved-list" ref={root}>
      {list.map((entry) => (
        <div className="saved-entry" key={entry.id} data-testid="saved-entry" data-conv-id={entry.convId}>
          <CorrectionCard messageId={entry.id} state={{ status: "done", result: entry.evaluation }} saved onStar={unstar} />
          <button
            type="button"
            className="small-btn saved-open"
            onClick={() => {
              onOpenConversation(entry.convId);
              onClose();
            }}
          >
            Open conversation
          </button>
        </div>
      ))}
    </div>
  );
}
