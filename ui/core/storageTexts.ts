// What the window says about the stored data: why changes are not being saved (named by
// the native store's or SQLite's own wording of the cause), and the one-time notice of a
// damaged history file that was set aside.

import { NOT_SAVED_WARNING } from "./storageGuard";

export const READ_ONLY_WARNING = "The history folder is read-only — new changes are not being saved.";
export const NEWER_VERSION_WARNING = "This history was written by a newer Quelvio — new changes are not being saved.";
export const DAMAGED_WARNING = "The history file is damaged — new changes are not being saved.";
export const NOT_A_DATABASE_WARNING = "The history file is not one Quelvio can read — new changes are not being saved.";
export const NOT_WRITTEN_WARNING = "The history could not be written — new changes are not being saved.";

// In order: the first that matches names the cause. The texts are SQLite's (errstr) and the
// native store's own.
const CAUSES: ReadonlyArray<readonly [RegExp, string]> = [
  [/newer version of Quelvio/, NEWER_VERSION_WARNING],
  [/not a database/, NOT_A_DATABASE_WARNING],
  [/history file is damaged|malformed/, DAMAGED_WARNING],
  [/disk is full|no space left|quota/i, NOT_SAVED_WARNING],
  [/readonly|read-only|permission denied/i, READ_ONLY_WARNING],
];

/** The warning for a store that refuses writes, from the reason it gave (if any). */
export function storageWarning(reason: string | null | undefined): string {
  if (reason) for (const [cause, text] of CAUSES) if (cause.test(reason)) return text;
  return reason ? NOT_WRITTEN_WARNING : NOT_SAVED_WARNING;
}

/** Shown once after a start that found the history file damaged and set it aside. */
export function damagedCopyNotice(path: string): string {
  return `Some of your history could not be read; a copy of the damaged file was kept in ${path}.`;
}
