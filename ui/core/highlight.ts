// Splits a learner's text into plain and marked pieces for the correction card.

export interface HighlightIssue {
  span: string;
  severity: string;
}

export interface HighlightPiece {
  text: string;
  /** Present on a marked piece: the severity of the issue it marks. */
  severity?: string;
}

interface Mark {
  start: number;
  end: number;
  severity: string;
}

/**
 * Marks the first occurrence of each issue's span. A span that does not occur is
 * not marked; a mark that starts inside an earlier one is dropped; an empty span
 * gives an empty mark at the start of the text.
 */
export function highlight(original: string, issues: ReadonlyArray<HighlightIssue>): HighlightPiece[] {
  const marks: Mark[] = [];
  for (const issue of issues) {
    if (typeof issue.span !== "string") continue;
    const start = original.indexOf(issue.span);
    if (start === -1) continue;
    marks.push({ start, end: start + issue.span.length, severity: issue.severity });
  }
  // Array sort is stable: marks with equal starts keep the issues' order.
  marks.sort((a, b) => a.start - b.start);

  const pieces: HighlightPiece[] = [];
  let cursor = 0;
  for (const mark of marks) {
    if (mark.start < cursor) continue;
    if (mark.start > cursor) pieces.push({ text: original.slice(cursor, mark.start) });
    pieces.push({ text: original.slice(mark.start, mark.end), severity: mark.severity });
    cursor = mark.end;
  }
  if (cursor < original.length) pieces.push({ text: original.slice(cursor) });
  return pieces;
}
