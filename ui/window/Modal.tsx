import { useRef, type MouseEvent, type ReactNode } from "react";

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

/** The frame shared by every dialog: a dimmed overlay with the card centred in it. */
export function Modal({ name, title, accessibleName, wide, onClose, children }: ModalProps) {
  // A press that starts inside the card and ends outside it (selecting text, say) is
  // not a press on the overlay, so both ends must land on the overlay itself.
  const pressStartedOnOverlay = useRef(false);
  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    pressStartedOnOverlay.current = event.target === event.currentTarget;
  };
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    if (pressStartedOnOverlay.current && event.target === event.currentTarget) onClose();
    pressStartedOnOverlay.current = false;
  };
  return (
    <div className="overlay spots" data-testid={`overlay-${name}`} onMouseDown={onMouseDown} onClick={onClick}>
      <div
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
        <div className="modal-body">{children}</div>
      </div>
    </div>
  );
}
