// What the window reads and calls. The practice core provides these objects; the
// window depends only on these shapes so that every component can be rendered with
// small fakes in tests.
import type { EngineState } from "../core/engine";
import type { Evaluation } from "../core/practiceClient";
import type { HistoryState } from "../core/history";
import type { SavedCorrection } from "../core/savedCorrections";
import type { Observable } from "./useStore";

export type { Evaluation, Issue, Providers, ServiceStatus } from "../core/practiceClient";
export type { ConversationSummary, HistoryState } from "../core/history";
export type { SavedCorrection } from "../core/savedCorrections";
export type { EngineState, EvalState, Message, Starter } from "../core/engine";

export interface Engine extends Observable<EngineState> {
  send(text: string): Promise<void>;
  /** Fires the running turn's cancellation handle. */
  stop(): void;
  newConversation(): void;
  openConversation(id: string): void;
}

export interface History extends Observable<HistoryState> {
  rename(id: string, title: string): void;
  remove(id: string): void;
  exportMarkdown(id: string): string | null;
}

export interface SavedCorrections extends Observable<readonly SavedCorrection[]> {
  toggle(messageId: string, convId: string, evaluation: Evaluation): void;
}
