import { describe, expect, it } from "vitest";
import { highlight } from "./highlight";

const issue = (span: string, severity = "high") => ({ span, severity });

describe("highlight", () => {
  it.each([
    {
      name: "no issues: the whole text is plain",
      original: "All good here.",
      issues: [],
      pieces: [{ text: "All good here." }],
    },
    {
      name: "marks in text order whatever the issue order",
      original: "I goed to the shop yesterday",
      issues: [issue("yesterday", "low"), issue("goed", "high")],
      pieces: [{ text: "I " }, { text: "goed", severity: "high" }, { text: " to the shop " }, { text: "yesterday", severity: "low" }],
    },
    {
      name: "overlapping spans: only the one that starts first is marked",
      original: "she have many informations",
      issues: [issue("many informations", "medium"), issue("have many", "high")],
      pieces: [{ text: "she " }, { text: "have many", severity: "high" }, { text: " informations" }],
    },
    {
      name: "equal starts keep the issues' order",
      original: "a b c",
      issues: [issue("a b", "low"), issue("a", "high")],
      pieces: [{ text: "a b", severity: "low" }, { text: " c" }],
    },
    {
      name: "a repeated span marks its first occurrence only",
      original: "the the cat and the dog",
      issues: [issue("the", "medium")],
      pieces: [{ text: "the", severity: "medium" }, { text: " the cat and the dog" }],
    },
    {
      name: "a span that does not occur (case differs) is not marked",
      original: "Hello world",
      issues: [issue("hello"), issue("planet")],
      pieces: [{ text: "Hello world" }],
    },
    {
      name: "an empty span gives an empty mark at the start",
      original: "Fine text",
      issues: [issue("", "low")],
      pieces: [{ text: "", severity: "low" }, { text: "Fine text" }],
    },
    {
      name: "a mark touching the end leaves no trailing plain piece",
      original: "I am agree",
      issues: [issue("am agree")],
      pieces: [{ text: "I " }, { text: "am agree", severity: "high" }],
    },
    {
      name: "adjacent marks both show",
      original: "abcd",
      issues: [issue("cd", "low"), issue("ab", "medium")],
      pieces: [
        { text: "ab", severity: "medium" },
        { text: "cd", severity: "low" },
      ],
    },
  ])("$name", ({ original, issues, pieces }) => {
    expect(highlight(original, issues)).toEqual(pieces);
  });
});
