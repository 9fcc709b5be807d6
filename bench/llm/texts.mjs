// What both servers are asked: the service's own prompts and grammar, read from its
// sources so that llama-server is given exactly the same, and the learner's fixed turns.

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const promptsSource = readFileSync(path.join(root, "service/core/prompts.cpp"), "utf8");
const grammarSource = readFileSync(path.join(root, "service/backend/llama/evaluation_grammar.cpp"), "utf8");
const cString = (body) => JSON.parse(`"${body}"`);
const constant = (name) => Number(promptsSource.match(new RegExp(`${name} = (\\d+);`))[1]);

export const partnerPrompt = [...promptsSource.match(/partner_prompt =([\s\S]*?);/)[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)]
  .map((m) => cString(m[1]))
  .join("");
export const evaluatorPrompt = promptsSource.match(/evaluator_text =\s*R"\(([\s\S]*?)\)";/)[1];
export const evaluationGrammar = grammarSource.match(/R"gbnf\(([\s\S]*?)\)gbnf"/)[1];

const contextTurns = constant("context_turns");
const contextTurnBytes = constant("context_turn_bytes");
const evaluationBaseTokens = constant("evaluation_base_tokens");
const evaluationMostTokens = constant("evaluation_most_tokens");

// Cut to at most `bytes` bytes of whole characters, trimmed, with an ellipsis: as the service does.
function shorten(text, bytes) {
  if (Buffer.byteLength(text) <= bytes) return text;
  let out = "";
  for (const ch of text) {
    if (Buffer.byteLength(out + ch) > bytes) break;
    out += ch;
  }
  return `${out.trim()}…`;
}

/** The evaluator's user turn and token limit for an /evaluate body, built as the service builds them. */
export function evaluationRequest(text, context) {
  let user = "";
  const recent = context.slice(-contextTurns);
  if (recent.length) {
    user += "Earlier turns:\n";
    for (const turn of recent) {
      user += `${turn.role === "assistant" ? "Partner" : "Learner"}: ${shorten(turn.content.trim(), contextTurnBytes)}\n`;
    }
    user += "\n";
  }
  user += `The turn to check:\n${text}`;
  const maxTokens = Math.min(evaluationBaseTokens + Math.floor((Buffer.byteLength(text) * 3) / 4), evaluationMostTokens);
  return {
    messages: [
      { role: "system", content: evaluatorPrompt },
      { role: "user", content: user },
    ],
    maxTokens,
  };
}

// The learner's side of one conversation, 15 to 25 words a turn. Turns 1-8 are the warm
// conversation, 9 the turn after a restart, 10 and 11 the turns as the application sends
// them (one with the evaluation beside the reply, one without).
export const learnerTurns = [
  "Hi! Last weekend I goed to the mountains with my two best friends and we was walking for six hours.",
  "The weather was very cold in the morning, but after lunch the sun come out and everything looked beautiful.",
  "We slept in a small wooden hut near a lake. There was no electricity, so we cooked our dinner on a fire.",
  "My friend Anna is very good at cooking. She made a soup with potatoes, carrots and some mushrooms we finded in the forest.",
  "Yes, I like cooking too, but I am not so good. I usually make pasta because it is easy and fast.",
  "Next month I want to travel to Scotland. I have never been there and I hear the nature is amazing.",
  "I think I will take the train from London to Edinburgh, and then maybe rent a car to visit the Highlands.",
  "I am a little nervous about driving on the left side of the road. Do you think it is difficult for a beginner?",
  "After that trip I would like to write a blog about my travels, with photos and some advices for other people.",
  "My sister says that I should also learn some Gaelic words before I go, but I think English is enough for me.",
  "When I come back home I am going to cook a traditional Scottish dinner for my family and tell them everything.",
];
export const CONVERSATION_TURNS = 8;
export const RESTART_TURN = learnerTurns[8];
export const APPLICATION_TURNS = learnerTurns.slice(9, 11);
