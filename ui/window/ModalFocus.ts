// Keyboard focus of an open dialog: it moves into the dialog when it opens, Tab and
// Shift+Tab go round inside the topmost dialog only, and when the dialog closes the
// focus goes back to what had it before (the top-bar button, say).

import { useEffect, type RefObject } from "react";

const FOCUSABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

/** The controls of an element that Tab can reach, in document order. */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.closest("[hidden],[inert]"));
}

/** Dialogs are drawn in the order they stack, so the last one in the document is on top. */
function isTopmost(card: HTMLElement): boolean {
  const dialogs = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
  return dialogs[dialogs.length - 1] === card;
}

/** The control that opening a dialog focuses: the first one of its content, else its close button. */
function firstControl(card: HTMLElement, body: HTMLElement | null): HTMLElement | undefined {
  return (body ? focusableIn(body)[0] : undefined) ?? focusableIn(card)[0];
}

/**
 * Focus rules of one dialog card. `body` holds the dialog's own content; the close
 * button sits outside it, so it is the fallback when the content has no control.
 */
export function useDialogFocus(cardRef: RefObject<HTMLElement | null>, bodyRef: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const card = cardRef.current;
    if (!card) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    firstControl(card, bodyRef.current)?.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab" || event.defaultPrevented || !isTopmost(card)) return;
      const controls = focusableIn(card);
      if (controls.length === 0) {
        event.preventDefault();
        return;
      }
      const active = document.activeElement;
      const index = active instanceof HTMLElement ? controls.indexOf(active) : -1;
      const last = controls.length - 1;
      // Inside, the browser moves on by itself except at the ends; from outside, come in.
      if (event.shiftKey && index <= 0) {
        event.preventDefault();
        controls[last].focus();
      } else if (!event.shiftKey && (index === -1 || index === last)) {
        event.preventDefault();
        controls[0].focus();
      }
    };
    document.addEventListener("keydown", onKeyDown, true);

    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      // Back to the opener, unless something else took the focus on purpose meanwhile.
      const active = document.activeElement;
      const lost = !active || active === document.body || card.contains(active);
      if (lost && opener?.isConnected) opener.focus();
    };
  }, [cardRef, bodyRef]);
}
