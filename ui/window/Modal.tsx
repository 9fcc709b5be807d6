import { useRef, type MouseEvent, type ReactNode } from "react";
import { useDialogFocus } from "./ModalFocus";

interface ModalProps {
  /** Stable name used in the element id (`dialog-<name>`). */
  name: string;
  title: string;
  /** Defaults to the title. */
  accessibleName?: string;
  wide?: boolean;
  onClose: () => void;
  children?: ReactNode;
}

/** The attribute of the top-bar buttons that open and close the dialogs. */
export const DIALOG_TOGGLE = "data-dialog-toggle";

/**
 * The dialog toggle of the page under a point of the overlays, if any. The overlay
 * dims the whole window, top bar included, yet the top bar's dialog buttons keep
 * working: pressing the open dialog's button closes it, pressing the other one
 * replaces it.
 */
function toggleUnder(x: number, y: number): HTMLElement | null {
  if (typeof document.elementsFromPoint !== "function") return null;
  for (const element of document.elementsFromPoint(x, y)) {
    if (element.closest(".overlay")) continue;
    return element.closest<HTMLElement>(`[${DIALOG_TOGGLE}]`);
  }
  return null;
}

/** The frame shared by every dialog: a dimmed overlay with the card centred in it. */
export function Modal({ name, title, accessibleName, wide, onClose, children }: ModalProps) {
  // A press that starts inside the card and ends outside it (selecting text, say) is
  // not a press on the overlay, so both ends must land on the overlay itself.
  const pressStartedOnOverlay = useRef(false);
  const card = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  useDialogFocus(card, body);
  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    pressStartedOnOverlay.current = event.target === event.currentTarget;
  };
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const onOverlay = pressStartedOnOverlay.current && event.target === event.currentTarget;
    pressStartedOnOverlay.current = false;
    if (!onOverlay) return;
    const toggle = toggleUnder(event.clientX, event.clientY);
    if (toggle) toggle.click();
    else onClose();
  };
  return (
    <div className="overlay spots" data-testid={`overlay-${name}`} onMouseDown={onMouseDown} onClick={onClick}>
      <div
        ref={card}
        className={wide ? "modal wide" : "modal"}
        id={`dialog-${name}`}
        role="dialog"
        aria-modal="true"
        aria-label={accessibleName ?? title}
      >
        <div className="modal-head">
          <h2 className="modal-title">{title}</h2>
          <button type="button" className="modal-close" aria-label="Close" title="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="modal-body" ref={body}>
          {children}
        </div>
      </div>
    </div>
  );
}
