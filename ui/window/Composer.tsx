import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

const MAX_HEIGHT = 140;

interface ComposerProps {
  input: string;
  onInput: (text: string) => void;
  busy: boolean;
  onSend: (text: string) => void;
  /** Stops the turn in flight; the Stop button takes the send button's place while there is one. */
  onStop?: () => void;
  /** The voice buttons, drawn left of the text area. */
  voiceButtons?: ReactNode;
  /** The voice error line, drawn above the composer while there is one. */
  voiceError?: ReactNode;
  /**
   * The text area takes the focus when the composer appears and each time this
   * changes, unless a dialog is open (it keeps the focus then).
   */
  focusRequest?: number;
}

const dialogOpen = (): boolean => document.querySelector('[role="dialog"][aria-modal="true"]') !== null;

export function Composer({ input, onInput, busy, onSend, onStop, voiceButtons, voiceError, focusRequest = 0 }: ComposerProps) {
  const ref = useRef<HTMLTextAreaElement>(null);

  // Before the frame is painted, so the window's first frame already shows the focus.
  useLayoutEffect(() => {
    if (!dialogOpen()) ref.current?.focus();
  }, [focusRequest]);

  useLayoutEffect(() => {
    const area = ref.current;
    if (!area) return;
    area.style.height = "auto";
    // The content height leaves out the border, which the box's height includes.
    const border = area.offsetHeight - area.clientHeight;
    area.style.height = `${Math.min(area.scrollHeight + border, MAX_HEIGHT)}px`;
  }, [input]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    // Enter always hands the text over; the engine itself ignores blank text and busy turns.
    event.preventDefault();
    onSend(input);
  };

  const canSend = !busy && input.trim() !== "";
  return (
    <div className="composer-area">
      {voiceError}
      <div className="composer">
        {voiceButtons}
        <textarea
          ref={ref}
          id="composer-input"
          className="composer-input"
          aria-label="Message"
          dir="auto"
          rows={1}
          placeholder="Type or tap Speak…  (Enter to send, Shift+Enter for a new line)"
          value={input}
          onChange={(event) => onInput(event.target.value)}
          onKeyDown={onKeyDown}
        />
        {busy && onStop ? (
          <button type="button" id="stop-button" className="send-btn stop-btn" title="Stop the reply" onClick={onStop}>
            Stop
          </button>
        ) : (
          <button type="button" id="send-button" className="send-btn" disabled={!canSend} onClick={() => onSend(input)}>
            {busy ? "…" : "Send"}
          </button>
        )}
      </div>
    </div>
  );
}
