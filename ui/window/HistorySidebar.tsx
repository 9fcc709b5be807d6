import { memo, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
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

/** Where the keyboard focus goes once the row has been drawn again. */
interface FocusTarget {
  /** The row, or null for "+ New" (no row left). */
  id: string | null;
  control: "main" | "delete" | "cancel";
}

const CONTROL_CLASS: Record<FocusTarget["control"], string> = {
  main: ".history-main",
  delete: ".history-delete-btn",
  cancel: ".history-cancel",
};

const stop = (event: MouseEvent) => event.stopPropagation();

// The locale's default date format; one formatter for all rows (making one per row
// is what dominates drawing a long list).
const dateFormat = new Intl.DateTimeFormat();

/** Memoised: a long list is left alone while a reply streams. */
export const HistorySidebar = memo(function HistorySidebar({ list, currentId, onNew, onOpen, onRename, onExport, onDelete }: SidebarProps) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [focusTarget, setFocusTarget] = useState<FocusTarget | null>(null);
  const nav = useRef<HTMLElement>(null);
  // Enter ends editing and unmounts the field, which may also report a blur: the title
  // must be stored once.
  const committed = useRef(false);

  useEffect(() => {
    if (!focusTarget || !nav.current) return;
    setFocusTarget(null);
    const row = [...nav.current.querySelectorAll<HTMLElement>("[data-testid=history-item]")].find(
      (item) => item.dataset.id === focusTarget.id,
    );
    const target = row?.querySelector<HTMLElement>(CONTROL_CLASS[focusTarget.control]);
    (target ?? nav.current.querySelector<HTMLElement>("#history-new"))?.focus();
  }, [focusTarget, list]);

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
      const id = editing?.id ?? null;
      commitRename();
      setFocusTarget({ id, control: "main" });
    } else if (event.key === "Escape") {
      // Ends editing with the stored title; the blur that follows stores nothing.
      event.preventDefault();
      committed.current = true;
      setFocusTarget({ id: editing?.id ?? null, control: "main" });
      setEditing(null);
    }
  };
  const confirmDelete = (id: string) => {
    // The row goes: the focus moves to the row after it, else the one before, else "+ New".
    const at = list.findIndex((summary) => summary.id === id);
    const neighbour = list[at + 1] ?? list[at - 1];
    setConfirming(null);
    setFocusTarget({ id: neighbour ? neighbour.id : null, control: "main" });
    onDelete(id);
  };

  return (
    <nav className="sidebar" id="history" ref={nav} aria-label="Conversations">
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
            const isCurrent = summary.id === currentId;
            const classes = ["history-item"];
            if (isCurrent) classes.push("current");
            if (isConfirming) classes.push("confirming");
            const date = <span className="history-date">{dateFormat.format(summary.updatedAt)}</span>;
            return (
              <li
                key={summary.id}
                className={classes.join(" ")}
                data-testid="history-item"
                data-id={summary.id}
                // A press anywhere on the row opens it; the main area is a button, so
                // Enter and Space on it arrive here as a click too.
                onClick={() => {
                  if (!isEditing) onOpen(summary.id);
                }}
              >
                {isEditing ? (
                  <div className="history-main">
                    <RenameField
                      title={editing.title}
                      onChange={(title) => setEditing({ id: summary.id, title })}
                      onKeyDown={onRenameKey}
                      onBlur={commitRename}
                    />
                    {date}
                  </div>
                ) : (
                  <button type="button" className="history-main" aria-current={isCurrent ? "true" : undefined}>
                    <span className="history-title" dir="auto" title={summary.title}>
                      {summary.title}
                    </span>
                    {date}
                  </button>
                )}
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
                          onClick={() => confirmDelete(summary.id)}
                        >
                          ✓
                        </button>
                        <button
                          type="button"
                          className="history-cancel"
                          title="Cancel"
                          aria-label="Cancel"
                          onClick={() => {
                            setConfirming(null);
                            setFocusTarget({ id: summary.id, control: "delete" });
                          }}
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
                            // The pressed button gives way to the question: its safe answer takes the focus.
                            setFocusTarget({ id: summary.id, control: "cancel" });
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

interface RenameFieldProps {
  title: string;
  onChange: (title: string) => void;
  onKeyDown: (event: KeyboardEvent<HTMLInputElement>) => void;
  onBlur: () => void;
}

/** The title field: it takes the focus with its text selected, so typing replaces the title. */
function RenameField({ title, onChange, onKeyDown, onBlur }: RenameFieldProps) {
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  return (
    <input
      ref={field}
      className="history-rename"
      aria-label="Title"
      dir="auto"
      value={title}
      onClick={stop}
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={onKeyDown}
      onBlur={onBlur}
    />
  );
}
