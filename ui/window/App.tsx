import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { EXPORT_MEDIA_TYPE, exportFileName } from "../core/history";
import { PARTNER_RESTARTING } from "../core/partner";
import type { PartnerReport } from "../core/partnerReport";
import { damagedCopyNotice, storageWarning } from "../core/storageTexts";
import { unreadableNotice } from "../core/unreadable";
import type { DeckState } from "../core/reviewDeck";
import { CorrectionsPane, useLearnerIds } from "./Corrections";
import { Composer } from "./Composer";
import { HistorySidebar } from "./HistorySidebar";
import { Modal } from "./Modal";
import { SignInDialog, type SignInDeps } from "./SignInDialog";
import { Thread } from "./Thread";
import { TopBar } from "./TopBar";
import { Welcome } from "./Welcome";
import { saveTextFile } from "./download";
import type { ConversationSummary, Engine, Evaluation, History, SavedCorrections, ServiceStatus, Starter } from "./ports";
import { useStore, type Observable } from "./useStore";
import type { WindowState } from "./windowState";

/** Places that the speech features fill in. */
export interface WindowSlots {
  /** Top bar, before "Progress": speech note, toggles and help. */
  speechControls?: ReactNode;
  /** Under the top bar, while a model download reports progress. */
  downloadBar?: ReactNode;
  /** Composer, left of the text area: hands-free and speak buttons. */
  voiceButtons?: ReactNode;
  /** Above the composer, while there is a voice error. */
  voiceError?: ReactNode;
}

/**
 * Contents of the dialogs drawn in the shared frame; each is mounted afresh on every
 * opening and given the function that closes its dialog.
 */
export interface DialogContents {
  settings?: (close: () => void) => ReactNode;
  saved?: (close: () => void) => ReactNode;
  progress?: (close: () => void) => ReactNode;
  review?: (close: () => void) => ReactNode;
}

/** The review deck's due count, and how the session opens (the deck is brought up to date first). */
export interface ReviewEntry {
  due: Observable<DeckState>;
  open: () => void;
}

export interface AppProps {
  engine: Engine;
  history: History;
  saved: SavedCorrections;
  status: Observable<ServiceStatus>;
  /** Runs the health check again. */
  onRetry: () => void;
  ui: WindowState;
  starters: readonly Starter[];
  signIn: SignInDeps;
  slots?: WindowSlots;
  dialogs?: DialogContents;
  storage?: StorageReport;
  review?: ReviewEntry;
  /** True while the partner on this computer is started again for a turn. */
  partnerRestarting?: Observable<boolean>;
  /** What the partner on this computer says while it is not ready: downloading, or what failed. */
  partnerReport?: Observable<PartnerReport | null>;
}

/** What the stored data's own side says: why writes are refused, and a damaged file set aside. */
export interface StorageReport {
  refusalReason: Observable<string | null>;
  damagedCopy: string | null;
}

const NO_REASON: Observable<string | null> = { subscribe: () => () => {}, getState: () => null };
const NOT_RESTARTING: Observable<boolean> = { subscribe: () => () => {}, getState: () => false };
const NONE_DUE: DeckState = { due: 0 };
const NOTHING_DUE: Observable<DeckState> = { subscribe: () => () => {}, getState: () => NONE_DUE };
const NO_REPORT: Observable<PartnerReport | null> = { subscribe: () => () => {}, getState: () => null };

export function App({
  engine,
  history,
  saved,
  status,
  onRetry,
  ui,
  starters,
  signIn,
  slots,
  dialogs,
  storage,
  review,
  partnerRestarting,
  partnerReport,
}: AppProps) {
  const { messages, evals, busy, conversationId } = useStore(engine);
  const { list, currentId, writeRefused, unreadable } = useStore(history);
  const refusalReason = useStore(storage?.refusalReason ?? NO_REASON);
  const [damagedSeen, setDamagedSeen] = useState(false);
  const restarting = useStore(partnerRestarting ?? NOT_RESTARTING);
  const reviewDue = useStore(review?.due ?? NOTHING_DUE).due;
  const report = useStore(partnerReport ?? NO_REPORT);
  // The notice of unreadable stored items shows once; it comes back only when more are found.
  const [unreadableSeen, setUnreadableSeen] = useState(0);
  const savedList = useStore(saved);
  const service = useStore(status);
  const view = useStore(ui);
  const learnerIds = useLearnerIds(messages);

  useEffect(() => {
    if (messages.length > 0 && !view.welcomeSeen) ui.markWelcomeSeen();
  }, [messages.length, view.welcomeSeen, ui]);

  // The composer takes the focus at start, after Skip or a starter, and whenever another
  // conversation is shown (+ New, a row of the sidebar, "Open conversation").
  const [focusRequest, setFocusRequest] = useState(0);
  const focusComposer = useCallback(() => setFocusRequest((count) => count + 1), []);
  const shownId = useRef(conversationId);
  useEffect(() => {
    if (shownId.current === conversationId) return;
    shownId.current = conversationId;
    focusComposer();
  }, [conversationId, focusComposer]);

  // Stable callbacks, so memoised children keep their props while a reply streams.
  const actions = useMemo(
    () => ({
      // The engine reports a turn's failures in the thread; nothing is left to handle here.
      send: (text: string) => void engine.send(text).catch(() => {}),
      stop: () => engine.stop(),
      newConversation: () => {
        engine.newConversation();
        focusComposer();
      },
      openConversation: (id: string) => {
        engine.openConversation(id);
        focusComposer();
      },
      // A starter's text goes out; the learner goes on in the composer.
      sendStarter: (text: string) => {
        void engine.send(text).catch(() => {});
        focusComposer();
      },
      markWelcomeSeen: () => {
        ui.markWelcomeSeen();
        focusComposer();
      },
      rename: (id: string, title: string) => history.rename(id, title),
      remove: (id: string) => history.remove(id),
      exportConversation: (summary: ConversationSummary) => {
        const text = history.exportMarkdown(summary.id);
        if (text !== null) saveTextFile(exportFileName(summary.title), text, EXPORT_MEDIA_TYPE);
      },
      toggleSaved: (messageId: string, convId: string, evaluation: Evaluation) => saved.toggle(messageId, convId, evaluation),
    }),
    [engine, history, saved, ui, focusComposer],
  );
  const { send } = actions;

  // Ctrl+R opens the review (and never reloads the page) while no dialog is open.
  const dialogOpen = view.dialog !== "none" || view.progressOpen || view.savedOpen || view.reviewOpen;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!review || !event.ctrlKey || event.altKey || event.metaKey || event.key.toLowerCase() !== "r") return;
      event.preventDefault();
      if (!dialogOpen && review.due.getState().due > 0) review.open();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [review, dialogOpen]);

  const showWelcome = messages.length === 0 && !view.welcomeSeen;
  const dialogShown = dialogOpen;
  return (
    <div className={dialogShown ? "app dialog-shown" : "app"}>
      <TopBar
        dialog={view.dialog}
        savedCount={savedList.length}
        reviewDue={reviewDue}
        onReview={review?.open}
        onProgress={() => ui.setProgressOpen(true)}
        onSaved={() => ui.setSavedOpen(true)}
        onSignIn={() => ui.toggleDialog("signin")}
        onSettings={() => ui.toggleDialog("settings")}
        speechControls={slots?.speechControls}
      />
      {slots?.downloadBar}
      {report?.kind === "downloading" ? (
        <div className="partner-restarting" id="partner-status" role="status">
          {report.text}
        </div>
      ) : null}
      {report?.kind === "failed" ? (
        <div className="offline-banner" id="partner-failure" role="alert">
          <div className="partner-failure-text">
            <span>⚠ {report.text}</span>
            <span className="partner-cause" id="partner-cause">
              {report.cause}
            </span>
          </div>
          <button type="button" className="small-btn" id="partner-retry" onClick={onRetry}>
            Retry
          </button>
          <button type="button" className="small-btn" id="partner-settings" onClick={() => ui.openDialog("settings")}>
            Settings
          </button>
        </div>
      ) : null}
      {service.status === "offline" && !report ? (
        <div className="offline-banner" id="offline-banner" role="alert">
          <span>⚠ Can't reach the server — make sure the backend is running.</span>
          <button type="button" className="small-btn" id="offline-retry" onClick={onRetry}>
            Retry
          </button>
          <button type="button" className="small-btn" id="offline-settings" onClick={() => ui.openDialog("settings")}>
            Settings
          </button>
        </div>
      ) : null}
      {restarting ? (
        <div className="partner-restarting" id="partner-restarting" role="status">
          {PARTNER_RESTARTING}
        </div>
      ) : null}
      {writeRefused ? (
        <div className="storage-warning" id="storage-warning" role="alert">
          ⚠ {storageWarning(refusalReason)}
        </div>
      ) : null}
      {storage?.damagedCopy && !damagedSeen ? (
        <div className="unreadable-notice" id="damaged-store-notice" role="status">
          <span>⚠ {damagedCopyNotice(storage.damagedCopy)}</span>
          <button type="button" className="small-btn" id="damaged-store-dismiss" onClick={() => setDamagedSeen(true)}>
            OK
          </button>
        </div>
      ) : null}
      {unreadable > unreadableSeen ? (
        <div className="unreadable-notice" id="unreadable-notice" role="status">
          <span>⚠ {unreadableNotice(unreadable)}</span>
          <button type="button" className="small-btn" id="unreadable-dismiss" onClick={() => setUnreadableSeen(unreadable)}>
            OK
          </button>
        </div>
      ) : null}
      <div className="body">
        <HistorySidebar
          list={list}
          currentId={currentId}
          onNew={actions.newConversation}
          onOpen={actions.openConversation}
          onRename={actions.rename}
          onExport={actions.exportConversation}
          onDelete={actions.remove}
        />
        <div className="workspace">
          <div className="panes">
            <main className="main-pane">
              {showWelcome ? (
                <Welcome starters={starters} onSeen={actions.markWelcomeSeen} onSend={send} partnerNote={report?.text} />
              ) : (
                <Thread messages={messages} starters={starters} onSend={actions.sendStarter} />
              )}
            </main>
            <CorrectionsPane learnerIds={learnerIds} evals={evals} saved={savedList} currentId={currentId} onToggle={actions.toggleSaved} />
          </div>
          <Composer
            input={view.input}
            onInput={ui.setInput}
            busy={busy}
            onSend={send}
            onStop={actions.stop}
            voiceButtons={slots?.voiceButtons}
            voiceError={slots?.voiceError}
            focusRequest={focusRequest}
          />
        </div>
      </div>
      {view.progressOpen ? (
        <Modal name="progress" title="Your language map" wide onClose={() => ui.setProgressOpen(false)}>
          {dialogs?.progress?.(() => ui.setProgressOpen(false))}
        </Modal>
      ) : null}
      {view.reviewOpen ? (
        <Modal name="review" title="Review" onClose={() => ui.setReviewOpen(false)}>
          {dialogs?.review?.(() => ui.setReviewOpen(false))}
        </Modal>
      ) : null}
      {view.savedOpen ? (
        <Modal name="saved" title="Saved corrections" onClose={() => ui.setSavedOpen(false)}>
          {dialogs?.saved?.(() => ui.setSavedOpen(false))}
        </Modal>
      ) : null}
      {view.dialog === "settings" ? (
        <Modal name="settings" title="Settings" onClose={ui.closeDialog}>
          {dialogs?.settings?.(ui.closeDialog)}
        </Modal>
      ) : null}
      {view.dialog === "signin" ? <SignInDialog deps={signIn} tokenRequest={view.tokenRequest} onClose={ui.closeDialog} /> : null}
    </div>
  );
}
