import { useEffect, useRef, useState } from "react";
import type { Unlisten } from "../core/bridge";
import { NOT_STORED_TEXT } from "../core/credentials";
import type { Providers, ServiceStatus } from "../core/practiceClient";
import { SIGN_IN_TEXTS, showsManualToken, signInView, type SignInSection } from "../core/signIn";
import { Modal } from "./Modal";
import { useStore, type Observable } from "./useStore";

export type SignInSectionLike = Pick<SignInSection, "getState" | "subscribe" | "start" | "startProvider" | "handleDeepLinks" | "signOut">;

export interface SignInDeps {
  /** A fresh section for each opening of the dialog. */
  createSection(): SignInSectionLike;
  /** Subscribes to the URLs opened with the application's scheme. */
  onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten>;
  status: Observable<ServiceStatus>;
  /** The settings' manual access token. */
  token: Observable<string>;
  setToken(token: string): void;
  hasAccessToken(): Promise<boolean>;
  /** True while a sign-in or token could not be stored and lives in memory only. */
  keptInMemory?: Observable<boolean>;
}

interface SignInDialogProps {
  deps: SignInDeps;
  /** Non-zero when the dialog opened because a turn found no access token. */
  tokenRequest: number;
  onClose: () => void;
}

/** Deep links are listened to exactly while the dialog is open. */
function useDeepLinks(deps: SignInDeps, section: SignInSectionLike): void {
  useEffect(() => {
    let closed = false;
    let unlisten: Unlisten | undefined;
    deps
      .onOpenUrl((urls) => {
        if (!closed) void section.handleDeepLinks(urls);
      })
      .then(
        (stop) => {
          // The dialog may have closed while the subscription was being made.
          if (closed) stop();
          else unlisten = stop;
        },
        () => {
          // Without deep links the section still opens the browser; nothing to show.
        },
      );
    return () => {
      closed = true;
      unlisten?.();
    };
  }, [deps, section]);
}

function SectionView({ section, providers }: { section: SignInSectionLike; providers: Providers }) {
  const view = signInView(useStore(section), providers);
  switch (view.kind) {
    case "nothing":
      return null;
    case "signedIn":
      return (
        <div className="signed-in" id="signin-signed-in">
          <span>
            {view.prefix}
            <b>{view.email}</b>
          </span>
          <button type="button" className="secondary-btn" id="signin-signout" onClick={() => void section.signOut()}>
            {view.signOutLabel}
          </button>
        </div>
      );
    case "waiting":
      return (
        <div className="hint" id="signin-waiting">
          {view.text}
        </div>
      );
    case "error":
      return (
        <div className="hint required" id="signin-error" role="alert">
          {view.text}
        </div>
      );
    case "providers":
      return (
        <div className="provider-list">
          {view.buttons.map((button) => (
            <button
              key={button.provider}
              type="button"
              className="provider-btn"
              data-provider={button.provider}
              onClick={() => void section.startProvider(button.provider)}
            >
              {button.label}
            </button>
          ))}
          {view.hint ? <div className="hint">{view.hint}</div> : null}
        </div>
      );
  }
}

function NotStoredNotice({ keptInMemory }: { keptInMemory: Observable<boolean> }) {
  if (!useStore(keptInMemory)) return null;
  return (
    <div className="hint required" id="signin-not-stored" role="status">
      {NOT_STORED_TEXT}
    </div>
  );
}

function TokenField({ deps, tokenRequest }: { deps: SignInDeps; tokenRequest: number }) {
  const token = useStore(deps.token);
  const [hasToken, setHasToken] = useState(true);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let current = true;
    deps.hasAccessToken().then(
      (answer) => current && setHasToken(answer),
      () => current && setHasToken(false),
    );
    return () => {
      current = false;
    };
  }, [deps, token]);

  useEffect(() => {
    if (tokenRequest === 0) return;
    const frame = requestAnimationFrame(() => input.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [tokenRequest]);

  return (
    <div className="token-field">
      <label htmlFor="signin-token" className={hasToken ? undefined : "needs"}>
        {SIGN_IN_TEXTS.tokenLabel}
      </label>
      <input
        ref={input}
        id="signin-token"
        type="password"
        autoComplete="off"
        spellCheck={false}
        value={token}
        onChange={(event) => deps.setToken(event.target.value)}
      />
      {hasToken ? null : <div className="token-missing">{SIGN_IN_TEXTS.needToken}</div>}
    </div>
  );
}

export function SignInDialog({ deps, tokenRequest, onClose }: SignInDialogProps) {
  // One section per opening: closing the dialog drops it with its phase and message.
  const [section] = useState(() => deps.createSection());
  useEffect(() => {
    void section.start();
  }, [section]);
  useDeepLinks(deps, section);
  const { providers } = useStore(deps.status);
  return (
    <Modal name="signin" title={SIGN_IN_TEXTS.title} accessibleName={SIGN_IN_TEXTS.accessibleName} onClose={onClose}>
      <div className="hint">Signing in is needed to send messages.</div>
      <SectionView section={section} providers={providers} />
      {showsManualToken(providers) ? <TokenField deps={deps} tokenRequest={tokenRequest} /> : null}
      {deps.keptInMemory ? <NotStoredNotice keptInMemory={deps.keptInMemory} /> : null}
    </Modal>
  );
}
