import { describe, expect, it } from "vitest";
import { readEvaluation } from "./evaluation";

const issue = { type: "grammar", severity: "high", span: "goed", suggestion: "went", explanation: "Past tense." };
const good = { original: "I goed home", english: true, native_alternative: "I went home.", corrected: "I went home", issues: [issue] };

describe("answers that cannot be shown", () => {
  it.each([
    { name: "an empty object", value: {}, problem: "original is not text" },
    { name: "null", value: null, problem: "no evaluation" },
    { name: "a list", value: [good], problem: "the evaluation is not an object" },
    { name: "a text", value: "fine", problem: "the evaluation is not an object" },
    { name: "issues as text", value: { ...good, issues: "abc" }, problem: "issues is not a list" },
    { name: "issues as an object", value: { ...good, issues: { 0: issue } }, problem: "issues is not a list" },
    { name: "no issues on an English turn", value: { original: "x", corrected: "x" }, problem: "issues is not a list" },
    { name: "a list of null", value: { ...good, issues: [null] }, problem: "no issue could be read" },
    { name: "only unusable issues", value: { ...good, issues: [{ ...issue, span: 4 }, "goed"] }, problem: "no issue could be read" },
    { name: "an object for original", value: { ...good, original: { text: "I goed" } }, problem: "original is not text" },
    { name: "a number for corrected", value: { ...good, corrected: 7 }, problem: "corrected is not text" },
    { name: "an object for native_alternative", value: { ...good, native_alternative: {} }, problem: "native_alternative is not text" },
    { name: "english as text", value: { ...good, english: "no" }, problem: "english is not true or false" },
  ])("$name", ({ value, problem }) => {
    expect(readEvaluation(value)).toEqual({ ok: false, problem: `unreadable answer: ${problem}` });
  });
});

describe("answers that are shown", () => {
  it("keep exactly the known fields, in the service's order", () => {
    const reading = readEvaluation({ extra: 1, ...good, issues: [{ ...issue, note: "x" }] });
    expect(reading).toEqual({ ok: true, evaluation: good });
    expect(reading.ok && Object.keys(reading.evaluation)).toEqual(["original", "english", "native_alternative", "corrected", "issues"]);
  });

  it.each([
    {
      name: "absent and null optional fields count as absent or empty",
      value: { original: "Hi", english: null, native_alternative: null, corrected: null, issues: [] },
      evaluation: { original: "Hi", corrected: "", issues: [] },
    },
    {
      name: "a turn not in English may leave its issues out",
      value: { original: "Hola", english: false, native_alternative: "Hello", corrected: "" },
      evaluation: { original: "Hola", english: false, native_alternative: "Hello", corrected: "", issues: [] },
    },
    {
      name: "types and severities are known in either case; empty texts are allowed",
      value: { ...good, issues: [{ type: " Grammar", severity: "HIGH", span: "", suggestion: null }] },
      evaluation: { ...good, issues: [{ type: "grammar", severity: "high", span: "", suggestion: "", explanation: "" }] },
    },
    {
      name: "issues that cannot be shown are left out, the others stay",
      value: {
        ...good,
        issues: [
          null,
          { ...issue, type: "spelling" },
          { ...issue, severity: "critical" },
          { ...issue, explanation: { text: "why" } },
          { ...issue, suggestion: ["went"] },
          issue,
          { ...issue, span: null },
        ],
      },
      evaluation: good,
    },
  ])("$name", ({ value, evaluation }) => {
    expect(readEvaluation(value)).toEqual({ ok: true, evaluation });
  });
});
