import { describe, expect, it } from "vitest";
import { NOT_SAVED_WARNING } from "./storageGuard";
import {
  DAMAGED_WARNING,
  NEWER_VERSION_WARNING,
  NOT_A_DATABASE_WARNING,
  NOT_WRITTEN_WARNING,
  READ_ONLY_WARNING,
  damagedCopyNotice,
  storageWarning,
} from "./storageTexts";

describe("storageWarning", () => {
  it("names the cause the native store gave", () => {
    const cases: [string | null, string][] = [
      ["database or disk is full", NOT_SAVED_WARNING],
      ["No space left on device", NOT_SAVED_WARNING],
      ["attempt to write a readonly database", READ_ONLY_WARNING],
      ["unable to open database file: Read-only file system", READ_ONLY_WARNING],
      ["Permission denied", READ_ONLY_WARNING],
      ["file is not a database", NOT_A_DATABASE_WARNING],
      [
        "the history file is damaged (file is not a database), and the damaged file could not be set aside: Read-only file system",
        NOT_A_DATABASE_WARNING,
      ],
      ["database disk image is malformed", DAMAGED_WARNING],
      [
        "the history file is damaged (database disk image is malformed), and the damaged file could not be set aside: Read-only file system",
        DAMAGED_WARNING,
      ],
      ["the history was written by a newer version of Quelvio (layout 2, this version knows 1)", NEWER_VERSION_WARNING],
      ["disk I/O error", NOT_WRITTEN_WARNING],
      // A refusal without words (a bridge that failed) keeps the warning of old.
      [null, NOT_SAVED_WARNING],
    ];
    for (const [reason, text] of cases) expect(storageWarning(reason), String(reason)).toBe(text);
  });

  it("tells where the damaged file was kept", () => {
    expect(damagedCopyNotice("/data/store.damaged-20261215-011900.sqlite3")).toBe(
      "Some of your history could not be read; a copy of the damaged file was kept in /data/store.damaged-20261215-011900.sqlite3.",
    );
  });
});
