// One turn's figures from the page's events (page_probe.mjs) and the microphone's times.
//
// The stages follow one another, so they add up to the whole:
//   pause        end of speech in the input → the turn detector ends the turn
//                (the hands-free button turns to "Thinking…")
//   recognition  → the page asks the service for the reply (/chat)
//   firstPiece   → the reply's first character is on the screen
//   replyText    → the page asks for the first piece of the reply's speech (synthesize):
//                the rest of the first sentence (or of the whole reply) arriving
//   synthesis    → that speech's answer is back in the page
//   output       → its samples are handed to the audio output (AudioBufferSourceNode.start)

// Kokoro's published CPU real-time factor: seconds of synthesis per second of audio.
export const KOKORO_RTF = 0.51;

// The turn detector's default pause: a turn it ended sooner after the end of speech than
// this was ended on a pause it heard inside the sentence (the rest went unrecorded).
export const HANGOVER_MS = 1100;

/** Whether a turn with this pause stage was cut short by a pause inside the sentence. */
export const isCut = (pauseMs) => pauseMs !== null && pauseMs < HANGOVER_MS;

const CORRECTION_LEADS = ["A more natural way to say it: ", "In English you'd say: "];

/**
 * events: the page's events since before the turn; spoken: { startedAt, spokenEndAt }.
 * Returns { complete, totalMs, stages, estimated, details }; complete once the first
 * reply sample has been handed to the audio output.
 */
export function turnFigures(events, spoken) {
  const end = spoken.spokenEndAt;
  const from = (t, test) => events.find((e) => e.at >= t && test(e)) ?? null;
  const answerOf = (post) => post && from(post.at, (e) => e.kind === "answer" && e.own === post.own);

  const chat = from(spoken.startedAt, (e) => e.kind === "fetch" && e.path.endsWith("/chat"));
  const turnEnd = from(spoken.startedAt, (e) => e.kind === "label" && e.text === "Thinking…");
  const shown = chat && from(chat.at, (e) => e.kind === "reply-shown");
  const speak =
    shown &&
    from(shown.at, (e) => e.kind === "post" && e.name === "synthesize" && !CORRECTION_LEADS.some((lead) => e.text?.startsWith(lead)));
  const spokenAnswer = answerOf(speak);
  const samples = spokenAnswer?.answer?.samples;
  const clip =
    spokenAnswer &&
    (from(spokenAnswer.at, (e) => e.kind === "clip" && e.length === samples) ?? from(spokenAnswer.at, (e) => e.kind === "clip"));

  const evaluation = chat && from(chat.at, (e) => e.kind === "fetch" && e.path.endsWith("/evaluate"));
  const transcriptions = events
    .filter((e) => e.kind === "post" && e.name === "transcribe" && e.at >= spoken.startedAt && (!chat || e.at <= chat.at))
    .map((post) => {
      const answer = answerOf(post);
      return {
        askedAfterSpeechEndMs: post.at - end,
        ms: answer ? answer.at - post.at : null,
        answer: answer?.answer ?? null,
        id: post.id ?? null,
      };
    });
  const cancels = events.filter(
    (e) => e.kind === "post" && e.name === "cancel_transcribe" && e.at >= spoken.startedAt && (!chat || e.at <= chat.at),
  ).length;
  // Models made ready inside the turn (the voice on the first reply, say), and how long that took.
  const preparations = events
    .filter((e) => e.kind === "post" && e.name.startsWith("prepare_") && e.at >= spoken.startedAt && (!clip || e.at <= clip.at))
    .map((post) => {
      const answer = answerOf(post);
      return { name: post.name, ms: answer ? answer.at - post.at : null };
    });
  const between = (a, b) => (a && b ? b.at - a.at : null);
  const stages = {
    pause: turnEnd ? turnEnd.at - end : null,
    recognition: turnEnd ? between(turnEnd, chat) : chat ? chat.at - end : null,
    firstPiece: between(chat, shown),
    replyText: between(shown, speak),
    synthesis: between(speak, spokenAnswer),
    output: between(spokenAnswer, clip),
  };
  const totalMs = clip ? clip.at - end : null;
  const clipSeconds = clip && clip.rate ? clip.length / clip.rate : null;
  const estimatedSynthesis = clipSeconds === null ? null : KOKORO_RTF * clipSeconds * 1000;
  const estimated =
    totalMs === null || estimatedSynthesis === null
      ? null
      : { synthesis: estimatedSynthesis, totalMs: totalMs - stages.synthesis + estimatedSynthesis };
  return {
    complete: Boolean(clip),
    cut: isCut(stages.pause),
    totalMs,
    stages,
    estimated,
    details: {
      firstSpeechText: speak?.text ?? null,
      firstClipSeconds: clipSeconds,
      transcriptions,
      cancelledTranscriptions: cancels,
      preparations,
      replyFirstShown: shown?.text ?? null,
      evaluationAskedAfterChatMs: evaluation ? evaluation.at - chat.at : null,
    },
  };
}
