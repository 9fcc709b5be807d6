import { StarterButtons } from "./Thread";
import type { Starter } from "./ports";

interface WelcomeProps {
  starters: readonly Starter[];
  /** Marks the welcome screen as seen. */
  onSeen: () => void;
  onSend: (text: string) => void;
  /** What the partner on this computer says while it is not ready, if anything. */
  partnerNote?: string;
}

export function Welcome({ starters, onSeen, onSend, partnerNote }: WelcomeProps) {
  const start = (text: string) => {
    onSeen();
    onSend(text);
  };
  return (
    <div className="welcome spots" id="welcome">
      <div className="welcome-card" role="region" aria-labelledby="welcome-title">
        <div className="welcome-kicker">English speaking practice</div>
        <h1 className="welcome-title" id="welcome-title">
          Welcome to Quelvio
        </h1>
        <p className="welcome-lead">Speak aloud with an English partner — corrections appear on the right, replies are read aloud.</p>
        {partnerNote ? (
          <p className="welcome-partner" id="welcome-partner-status">
            {partnerNote}
          </p>
        ) : null}
        <ul className="welcome-features">
          <li>🎙 Voice input and hands-free mode</li>
          <li>✦ Instant phrase corrections</li>
          <li>★ Save your best wording</li>
        </ul>
        <StarterButtons starters={starters} onPick={(starter) => start(starter.text)} />
        <div className="welcome-actions">
          <button type="button" className="primary-btn" id="welcome-start" onClick={() => start(starters[0]?.text ?? "")}>
            Start practicing
          </button>
          <button type="button" className="secondary-btn" id="welcome-skip" onClick={onSeen}>
            Skip
          </button>
        </div>
      </div>
    </div>
  );
}
