// Deleting the learner's conversations and saved corrections together.

import type { Subscribable } from "./observable";

export const NOTHING_TO_DELETE = "Nothing to delete.";
export const USER_DATA_REMOVED = "Conversations and favorites removed.";

export interface UserDataOwners {
  history: Subscribable<{ list: readonly unknown[] }> & { clearAll(): void };
  saved: Subscribable<readonly unknown[]> & { clearAll(): void };
  engine: Subscribable<{ messages: readonly unknown[] }> & {
    newConversation(): void;
    discardBackgroundTurns?(): void;
  };
}

export function hasUserData({ history, saved, engine }: UserDataOwners): boolean {
  return history.getState().list.length > 0 || saved.getState().length > 0 || engine.getState().messages.length > 0;
}

/** Deletes everything; returns "Nothing to delete." when there was nothing, otherwise null. */
export function clearUserData(owners: UserDataOwners): string | null {
  if (!hasUserData(owners)) return NOTHING_TO_DELETE;
  owners.history.clearAll();
  owners.saved.clearAll();
  owners.engine.newConversation();
  // A turn still running in the conversation just left must not write it back.
  owners.engine.discardBackgroundTurns?.();
  return null;
}
