// The page's composition root: builds the core objects in start-up order and shows
// the window. Everything the components use is created here and handed down.
import { useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridge, invoke, listen } from "../core/bridge";
import { nativeCredentialStore } from "../core/credentials";
import { ConversationEngine, STARTERS, composePartnerPrompt } from "../core/engine";
import { ConversationHistory, ConversationStore } from "../core/history";
import { newId } from "../core/ids";
import { StateCell } from "../core/observable";
import { PartnerReportCell } from "../core/partnerReport";
import { LocalPartner, PartnerService } from "../core/partner";
import { PracticeClient, signInStartUrl } from "../core/practiceClient";
import { DEFAULT_DAILY_NEW, ReviewDeck } from "../core/reviewDeck";
import { followSources } from "../core/reviewSync";
import { SavedCorrectionStore, SavedCorrections } from "../core/savedCorrections";
import { onlineOrigin } from "../core/serviceAddress";
import { createSessionStore, loadSettings, saveSettings, storedToken, type Settings, type SettingsStorage } from "../core/settings";
import { SignInSection } from "../core/signIn";
import { SignInProof } from "../core/signInProof";
import { StorageGuard } from "../core/storageGuard";
import { clearUserData, hasUserData } from "../core/userData";
import { openNativeStore, storeCommands, unsavedMemoryStore } from "../core/nativeStore";
import { DownloadProgressStore } from "../speech/downloadProgress";
import { HandsFreeLoop } from "../speech/handsFreeLoop";
import { PushToTalk } from "../speech/pushToTalk";
import { createSpeechPlayer } from "../speech/speechPlayer";
import { App } from "./App";
import { afterNextPaint } from "./afterPaint";
import { CrashMessage, ErrorBoundary, START_FAILED_TEXT } from "./ErrorBoundary";
import { ProgressView } from "./ProgressView";
import { ReviewDialog } from "./ReviewDialog";
import { ReviewProgress } from "./ReviewProgress";
import { SavedDialog } from "./SavedDialog";
import { SettingsDialog } from "./SettingsDialog";
import type { SignInDeps } from "./SignInDialog";
import { SpeechControls } from "./SpeechControls";
import { voiceSlots } from "./voiceInput";
import { WindowState } from "./windowState";
import "./styles.css";

async function start(): Promise<void> {
  // The stored data is loaded before anything reads it; without it the run keeps its
  // changes in memory and says they are not being saved.
  const [config, kv] = await Promise.all([
    invoke("app_config", {}),
    openNativeStore(storeCommands(invoke), () => localStorage).catch(() => unsavedMemoryStore()),
  ]);
  const credentials = nativeCredentialStore(bridge());
  const storage: SettingsStorage = { kv, credentials, baseUrl: config.serviceUrl };

  // 1. Settings and the welcome flag.
  const loaded = await loadSettings(storage);
  // While the built-in origin is a placeholder, the learner's own online address stands in.
  const settings = new StateCell<Settings>({ ...loaded, baseUrl: onlineOrigin(config.serviceUrl, loaded) });
  const ui = new WindowState(kv);
  // One save at a time, in order, so a slower credential write never lands after a newer one.
  let saving = Promise.resolve();
  const saveCurrent = () => {
    const snapshot = settings.getState();
    saving = saving.then(() => saveSettings(storage, snapshot)).catch(() => {});
  };
  // The stored manual token is read in the background from the start; requests that need
  // it wait for it, the window never does (a keyring may take its whole time limit to
  // answer). A token typed meanwhile wins.
  let tokenTyped = false;
  let tokenRead: Promise<void> | undefined;
  const readStoredToken = () =>
    (tokenRead ??= storedToken(storage).then((stored) => {
      if (!tokenTyped && stored !== "" && settings.getState().token === "") settings.update((current) => ({ ...current, token: stored }));
    }));
  const sessions = createSessionStore(credentials, Date.now, async () => {
    await readStoredToken();
    return settings.getState().token;
  });

  // 2. The speech player, then history and saved corrections, sharing one guard so a
  // full storage is noticed once.
  const speech = createSpeechPlayer({ kv, invoke });
  const guard = new StorageGuard(kv, kv.refused);
  const conversations = new ConversationStore(guard);
  // Some records of a damaged file may be lost, or its index: list what survived.
  if (kv.damagedCopy !== null) conversations.mendIndex(kv.keys());
  const history = new ConversationHistory({ store: conversations, newId: () => newId() });
  const saved = new SavedCorrections(new SavedCorrectionStore(guard));

  // The review deck of the learner's own corrections, under keys of its own. It reads the
  // whole history back (about a second for a thousand long conversations) when the page
  // is idle: after start, when conversations come or go, a correction is starred or
  // unstarred, and after the review opens, which opens at once with the stored cards. The
  // due count is recounted every minute and when the daily limit changes.
  const deck = new ReviewDeck({
    storage: guard,
    dailyNewLimit: () => settings.getState().reviewDailyNew ?? DEFAULT_DAILY_NEW,
  });
  const whenIdle = (run: () => void) =>
    typeof requestIdleCallback === "function" ? void requestIdleCallback(run, { timeout: 10_000 }) : void setTimeout(run, 1_000);
  const deckSources = followSources({ deck, history, saved, later: whenIdle });
  deckSources.syncSoon();
  setInterval(() => deck.refresh(), 60_000);
  settings.subscribe(() => deck.refresh());
  const speakReviewed = (card: { sentence: string; answer: string; natural?: string }) =>
    void speech.speakCorrection({
      original: card.sentence,
      corrected: card.answer,
      issues: [],
      english: true,
      native_alternative: card.natural ?? card.answer,
    });

  // 3. Download progress, from the first event on.
  const downloads = new DownloadProgressStore(listen);
  await downloads.start();

  // 4. The chosen practice service (this computer's, or the online one) and its health
  // check, again whenever the choice or the base URL changes.
  const client = new PracticeClient({
    fetch: (input, init) => fetch(input, init),
    currentAccessToken: sessions.currentAccessToken,
    saveSession: sessions.saveSession,
    turnTimeLimitMs: config.turnTimeLimitMs,
  });
  const localPartner = new LocalPartner(() => invoke("prepare_partner", {}));
  const service = new PartnerService({
    settings: settings.getState,
    builtInUrl: config.serviceUrl,
    online: client,
    // The service on this computer accepts only the secret it was started with.
    local: new PracticeClient({
      fetch: (input, init) => fetch(input, init),
      currentAccessToken: async (given) => given.token,
      saveSession: async () => {},
      turnTimeLimitMs: config.turnTimeLimitMs,
    }),
    partner: localPartner,
    hasSignIn: sessions.hasAccessToken,
  });
  const check = () => void service.check();
  const checkedFor = () => `${service.choice()} ${settings.getState().baseUrl}`;
  let checked = checkedFor();
  // An online service is asked at once: its answer usually comes before the first frame,
  // which then shows the banner (or not) from the start. The partner on this computer is
  // prepared once the first frame is on screen (below): starting it loads its model.
  const checkFirst = service.choice() === "online";
  if (checkFirst) check();

  // 5. The engine.
  const engine = new ConversationEngine({
    settings: settings.getState,
    service,
    hasAccessToken: service.hasAccessToken,
    tts: speech,
    history,
    onClearInput: ui.clearInput,
    onFailure: check,
    onNeedToken: ui.needToken,
    newId: () => newId(),
  });

  // 6. Push-to-talk adds what it hears to the composer; 7. hands-free sends it.
  // While the review is open, what push-to-talk recognises is the card's answer.
  let spokenAnswer: ((text: string) => void) | null = null;
  const pushToTalk = new PushToTalk((text) => (spokenAnswer ? spokenAnswer(text) : ui.appendInput(text)), { invoke });
  const reviewVoice = {
    pushToTalk,
    stopSpeech: speech.stop,
    listen: (onText: (text: string) => void) => {
      spokenAnswer = onText;
      return () => {
        if (spokenAnswer === onText) spokenAnswer = null;
      };
    },
  };
  const handsFree = new HandsFreeLoop((text) => engine.send(text), settings.getState().vadPause, { invoke });

  // 8. Saved once now, and after every change.
  saveCurrent();
  let readFor = composePartnerPrompt(settings.getState());
  settings.subscribe(() => {
    saveCurrent();
    if (checkedFor() !== checked) {
      checked = checkedFor();
      check();
    } else if (composePartnerPrompt(settings.getState()) !== readFor) {
      void service.readAhead();
    }
    readFor = composePartnerPrompt(settings.getState());
  });

  const setToken = (token: string) => {
    tokenTyped = true;
    settings.update((current) => ({ ...current, token }));
  };
  const token = new StateCell(settings.getState().token);
  settings.subscribe(() => token.set(settings.getState().token));
  const usedTickets = new Set<string>();
  // The sign-in pending in the browser outlives each opening of the dialog, never the page.
  const proof = new SignInProof();
  const signIn: SignInDeps = {
    createSection: () =>
      new SignInSection({
        baseUrl: () => settings.getState().baseUrl,
        loadSession: sessions.loadSession,
        clearSession: sessions.clearSession,
        signInStartUrl,
        exchangeTicket: (baseUrl, ticket, verifier) => client.exchangeTicket(baseUrl, ticket, verifier),
        logout: (baseUrl, refreshToken) => client.logout(baseUrl, refreshToken),
        openUrl: (url) => invoke("open_url", { url }),
        setToken,
        usedTickets,
        proof,
      }),
    // Loaded only when the dialog first opens.
    onOpenUrl: (handler) => import("../core/deepLinks").then((links) => links.onOpenUrl(handler)),
    status: service,
    token,
    setToken,
    hasAccessToken: () => sessions.hasAccessToken(settings.getState()),
    keptInMemory: credentials.keptInMemory,
  };

  // What the partner on this computer says while it is not ready (downloading, failed).
  const partnerReport = new PartnerReportCell({
    download: downloads,
    failure: service.failure,
    local: () => service.choice() === "local",
  });
  settings.subscribe(() => partnerReport.refresh());

  const downloadRunning = new StateCell(downloads.getState().progress !== null);
  downloads.subscribe(() => downloadRunning.set(downloads.getState().progress !== null));

  await listen("partner-restarting", () => localPartner.noteRestarting());

  // The window's shortcuts (Ctrl+N, Ctrl+,) for "+ New" and Settings.
  await listen("app-action", (action) => {
    if (action === "new-conversation") engine.newConversation();
    else if (action === "settings") ui.openDialog("settings");
  });

  // The window's first frame is drawn before anything else competes for the machine: the
  // partner's start on this computer and the keyring's answer begin once it is on screen.
  const afterFirstFrame = () => {
    if (!checkFirst) check();
    void readStoredToken();
  };

  createRoot(document.getElementById("root")!).render(
    <ErrorBoundary>
      <AfterFirstFrame task={afterFirstFrame} />
      <App
        engine={engine}
        history={history}
        saved={saved}
        status={service}
        onRetry={check}
        ui={ui}
        starters={STARTERS}
        signIn={signIn}
        storage={{ refusalReason: kv.refusalReason, damagedCopy: kv.damagedCopy }}
        review={{
          due: deck,
          open: () => {
            ui.setReviewOpen(true);
            deckSources.syncSoon();
          },
        }}
        partnerRestarting={localPartner.restarting}
        partnerReport={partnerReport}
        slots={{
          speechControls: <SpeechControls player={speech} />,
          ...voiceSlots({ pushToTalk, handsFree, downloads }, { engine, settings, stopSpeech: speech.stop }),
        }}
        dialogs={{
          settings: () => (
            <SettingsDialog
              settings={settings}
              change={(patch) => settings.update((current) => ({ ...current, ...patch }))}
              builtInUrl={config.serviceUrl}
              player={speech}
              downloadRunning={downloadRunning}
              hasUserData={() => hasUserData({ history, saved, engine })}
              onClearUserData={() => clearUserData({ history, saved, engine })}
              models={{
                download: (conversationModel) => invoke("download_models", { conversationModel }),
                clear: () => invoke("clear_models", {}),
              }}
            />
          ),
          saved: (close) => <SavedDialog saved={saved} onOpenConversation={(id) => engine.openConversation(id)} onClose={close} />,
          progress: () => (
            <>
              <ProgressView loadAll={() => history.loadAll()} />
              <ReviewProgress load={() => deck.progress()} />
            </>
          ),
          review: () => <ReviewDialog deck={deck} onChecked={speakReviewed} voice={reviewVoice} />,
        }}
      />
    </ErrorBoundary>,
  );
}

/** Runs its task once, after the first frame it was drawn in is on screen. */
function AfterFirstFrame({ task }: { task: () => void }) {
  const [once] = useState(() => task);
  useEffect(() => afterNextPaint(once), [once]);
  return null;
}

start().catch((error: unknown) => {
  createRoot(document.getElementById("root")!).render(
    <CrashMessage error={error} text={START_FAILED_TEXT} onReload={() => location.reload()} />,
  );
});
