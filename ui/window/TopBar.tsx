import type { ReactNode } from "react";
import type { SlotDialog } from "./windowState";

interface TopBarProps {
  dialog: SlotDialog;
  savedCount: number;
  /** Review cards due now; the "Review" button shows only while there are some. */
  reviewDue?: number;
  onReview?: () => void;
  onProgress: () => void;
  onSaved: () => void;
  onSignIn: () => void;
  onSettings: () => void;
  /** The speech note, toggles and help, drawn before "Progress". */
  speechControls?: ReactNode;
}

function PersonIcon() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="8" r="4" />
      <path d="M4 20c0-4 3.6-6.5 8-6.5s8 2.5 8 6.5" />
    </svg>
  );
}

function GearIcon() {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.8v2.4M12 18.8v2.4M2.8 12h2.4M18.8 12h2.4M5.5 5.5l1.7 1.7M16.8 16.8l1.7 1.7M5.5 18.5l1.7-1.7M16.8 7.2l1.7-1.7" />
      <circle cx="12" cy="12" r="6.6" />
    </svg>
  );
}

export function TopBar({
  dialog,
  savedCount,
  reviewDue = 0,
  onReview,
  onProgress,
  onSaved,
  onSignIn,
  onSettings,
  speechControls,
}: TopBarProps) {
  return (
    <header className="topbar">
      <span className="brand">Quelvio</span>
      <span className="topbar-space" />
      {speechControls}
      {reviewDue > 0 && onReview ? (
        <button type="button" className="text-btn" id="review-button" title="Review your corrections (Ctrl+R)" onClick={onReview}>
          {`Review (${reviewDue})`}
        </button>
      ) : null}
      <button type="button" className="text-btn" id="progress-button" title="Your language map" onClick={onProgress}>
        Progress
      </button>
      <button type="button" className="text-btn" id="saved-button" title="Saved corrections" onClick={onSaved}>
        {savedCount > 0 ? `★ Saved (${savedCount})` : "★ Saved"}
      </button>
      <DialogToggle id="signin-button" name="Sign in" active={dialog === "signin"} onClick={onSignIn}>
        <PersonIcon />
      </DialogToggle>
      <DialogToggle id="settings-button" name="Settings" active={dialog === "settings"} onClick={onSettings}>
        <GearIcon />
      </DialogToggle>
    </header>
  );
}

/** An icon button that opens a dialog, shown pressed while that dialog is open. */
function DialogToggle(props: { id: string; name: string; active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={props.active ? "icon-btn active" : "icon-btn"}
      id={props.id}
      data-dialog-toggle=""
      title={props.name}
      aria-label={props.name}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}
