import { memo, useLayoutEffect, useRef } from "react";
import type { Message, Starter } from "./ports";

/**
 * One bubble. Memoised on the message object itself: the engine replaces only the
 * message that changed, so a streamed piece re-renders the streaming bubble alone.
 */
export const MessageBubble = memo(function MessageBubble({ message }: { message: Message }) {
  return (
    <div
      className={`bubble ${message.role}`}
      data-testid="bubble"
      data-role={message.role}
      data-id={message.id}
      dir="auto"
      aria-busy={message.streaming ? "true" : undefined}
    >
      {message.content}
      {message.streaming ? <span className="caret" aria-hidden="true" /> : null}
    </div>
  );
});

export function StarterButtons({ starters, onPick }: { starters: readonly Starter[]; onPick: (starter: Starter) => void }) {
  return (
    <div className="starters">
      {starters.map((starter) => (
        <button key={starter.label} type="button" className="starter" onClick={() => onPick(starter)}>
          {starter.label}
        </button>
      ))}
    </div>
  );
}

interface ThreadProps {
  messages: readonly Message[];
  starters: readonly Starter[];
  onSend: (text: string) => void;
}

export function Thread({ messages, starters, onSend }: ThreadProps) {
  const ref = useRef<HTMLDivElement>(null);
  // Every change of the messages (a new turn, each piece, the end of a reply) pulls the
  // thread to its bottom, also when the learner had scrolled up.
  useLayoutEffect(() => {
    const element = ref.current;
    if (element && typeof element.scrollTo === "function") {
      element.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    }
  }, [messages]);

  return (
    // A log: screen readers read each new bubble, and a streaming reply once it is complete.
    <div className="thread" id="thread" ref={ref} role="log" aria-live="polite" aria-label="Conversation">
      {messages.length === 0 ? (
        <div className="thread-empty">
          <div>Start a conversation — pick a topic or type your own message.</div>
          <StarterButtons starters={starters} onPick={(starter) => onSend(starter.text)} />
        </div>
      ) : (
        messages.map((message) => <MessageBubble key={message.id} message={message} />)
      )}
    </div>
  );
}
