// The stored history both progress benchmarks walk: 1,000 conversations of 20 learner
// turns each (every turn with its partner reply and an evaluation of one or two issues),
// a few turns a day over about a year. Plain JavaScript, so the page can build it too.

export const CONVERSATIONS = 1000;
export const TURNS = 20;

/** The records, oldest first. Self-contained, so its source can be run in the page as well. */
export function storedHistory(conversations = 1000, turns = 20) {
  const SENTENCES = [
    "I goes to the market every morning because I like fresh bread",
    "Yesterday we was talking about um the new project at work",
    "She don't want to travel by train, it is too much slow",
    "Basically I think the film was very interesting and well made",
    "My brother have three childs and they live near of the sea",
  ];
  const start = Date.UTC(2025, 0, 1, 8);
  const records = [];
  for (let c = 0; c < conversations; c++) {
    const id = `c${c}`;
    const createdAt = start + Math.floor(c / 3) * 86_400_000 + (c % 3) * 3_600_000;
    const messages = [];
    const evaluations = {};
    for (let k = 0; k < turns; k++) {
      const text = `${SENTENCES[(c + k) % SENTENCES.length]} number ${k}`;
      const learner = `${id}u${k}`;
      messages.push({ id: learner, role: "user", content: text });
      messages.push({ id: `${id}a${k}`, role: "assistant", content: "That sounds interesting! Tell me more about it." });
      const issues = [{ type: "grammar", severity: "high", span: text.split(" ")[1], suggestion: "go", explanation: "Agreement." }];
      if (k % 3 === 0)
        issues.push({ type: "naturalness", severity: "low", span: "very", suggestion: "really", explanation: "Sounds more natural." });
      evaluations[learner] = { original: text, english: true, native_alternative: text, corrected: text, issues };
    }
    records.push({ id, title: `Conversation ${c}`, createdAt, updatedAt: createdAt + 600_000, messages, evaluations });
  }
  return records;
}
