import { memo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import type { ConversationSummary } from "./ports";

interface SidebarProps {
  list: readonly ConversationSummary[];
  currentId: string;
  onNew: () => void;
  onOpen: (id: string) => void;
  onRename: (id: string, title: string) => void;
  onExport: (summary: ConversationSummary) => void;
  onDelete: (id: string) => void;
}

interface Editing {
  id: string;
  title: string;
}

const stop = (event: MouseEvent) => event.stopPropagation();

// The locale's default date format; one formatter for all rows (making one per row
// is what dominates drawing a long list).
const dateFormat = new Intl.DateTimeFormat();

/** Memoised: a long list is left alone while a reply streams. */
export const HistorySidebar = memo(function HistorySidebar({
  list,
  currentId,
  onNew,
  onOpen,
  onRename,
  onExport,
  onDelete,
}: SidebarProps) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  // Enter ends editing and unmounts the field, which may also report a blur: the title
  // must be stored once.
  const committed = useRef(false);

  const startRename = (summary: ConversationSummary) => {
    committed.current = false;
    setConfirming(null);
    setEditing({ id: summary.id, title: summary.title });
  };
  const commitRename = () => {
    if (!editing || committed.current) return;
    committed.current = true;
    setEditing(null);
    onRename(editing.id, editing.title);
  };
  const onRenameKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      commitRename();
    }
  };

  return (
    <nav className="sidebar" id="history">
      <div className="pane-heading">
        <span>Conversations</span>
        <button type="button" className="new-btn" id="history-new" title="Start a new conversation" onClick={onNew}>
          + New
        </button>
      </div>
      {list.length === 0 ? (
        <div className="pane-empty">Your saved conversations will appear here.</div>
      ) : (
        <ul className="history-list">
          {list.map((summary) => {
            const isEditing = editing?.id === summary.id;
            const isConfirming = confirming === summary.id;
            const classes = ["history-item"];
            if (summary.id === currentId) classes.push("current");
            if (isConfirming) classes.push("confirming");
            return (
              <li
                key={summary.id}
                className={classes.join(" ")}
                data-testid="history-item"
                data-id={summary.id}
                onClick={() => {
                  if (!isEditing) onOpen(summary.id);
                }}
              >
                <div className="history-main">
                  {isEditing ? (
                    <input
                      className="history-rename"
                      aria-label="Title"
                      autoFocus
                      value={editing.title}
                      onClick={stop}
                      onChange={(event) => setEditing({ id: summary.id, title: event.target.value })}
                      onKeyDown={onRenameKey}
                      onBlur={commitRename}
                    />
                  ) : (
                    <div className="history-title" title={summary.title}>
                      {summary.title}
                    </div>
                  )}
                  <div className="history-date">{dateFormat.format(summary.updatedAt)}</div>
                </div>
                {isEditing ? null : (
                  <div className="history-actions" onClick={stop}>
                    {isConfirming ? (
                      <>
                        <span className="history-confirm-text">Delete?</span>
                        <button
                          type="button"
                          className="history-confirm"
                          title="Confirm delete"
                          aria-label="Confirm delete"
                          onClick={() => {
                            setConfirming(null);
                            onDelete(summary.id);
                          }}
                        >
                          ✓
                        </button>
                        <button
                          type="button"
                          className="history-cancel"
                          title="Cancel"
                          aria-label="Cancel"
                          onClick={() => setConfirming(null)}
                        >
                          ✕
                        </button>
                      </>
                    ) : (
                      <>
                        <button
                          type="button"
                          className="history-rename-btn"
                          title="Rename"
                          aria-label="Rename"
                          onClick={() => startRename(summary)}
                        >
                          ✎
                        </button>
                        <button
                          type="button"
                          className="history-export-btn"
                          title="Export as Markdown"
                          aria-label="Export"
                          onClick={() => onExport(summary)}
                        >
                          ↓
                        </button>
                        <button
                          type="button"
                          className="history-delete-btn"
                          title="Delete"
                          aria-label="Delete"
                          onClick={() => {
                            setEditing(null);
                            setConfirming(summary.id);
                          }}
                        >
                          ✕
                        </button>
                      </>
                    )}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </nav>
  );
});
