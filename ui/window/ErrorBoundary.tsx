import { Component, type ReactNode } from "react";

export const CRASH_TITLE = "Something went wrong";
export const CRASH_TEXT = "The window could not be drawn. Reload to start it again.";
export const START_FAILED_TEXT = "Quelvio could not start. Reload to try again.";

interface CrashProps {
  error: unknown;
  onReload: () => void;
  text?: string;
}

/** Also shown for a failed start, which has no window to catch it. */
export function CrashMessage({ error, onReload, text = CRASH_TEXT }: CrashProps) {
  return (
    <div className="crash" id="crash" role="alert">
      <div className="crash-title">{CRASH_TITLE}</div>
      <div>{text}</div>
      <div className="crash-detail">{errorText(error)}</div>
      <button type="button" className="crash-reload" id="crash-reload" onClick={onReload}>
        Reload
      </button>
    </div>
  );
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  if (typeof error === "string") return error;
  try {
    return String(error);
  } catch {
    return "unknown error";
  }
}

interface Props {
  children: ReactNode;
  /** Defaults to reloading the page. */
  onReload?: () => void;
}

/** Around the whole window: a failure while drawing shows a message with "Reload" instead of an empty window. */
export class ErrorBoundary extends Component<Props, { error: unknown; failed: boolean }> {
  state = { error: undefined as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <CrashMessage error={this.state.error} onReload={this.props.onReload ?? (() => location.reload())} />;
  }
}
