// Prints the figures of spoken_turns.mjs runs as tables, and the goals at turn 4:
//   node bench/voice-turn/summary.mjs off.json on.json
import { readFileSync } from "node:fs";
import { KOKORO_RTF, isCut } from "./stages.mjs";

const GOAL_TURN = 4;
const GOALS_MS = { off: 12_000, on: 9_000 };

const s = (ms) => (ms === null || ms === undefined ? "–" : (ms / 1000).toFixed(2));
const share = (ms, total) => (ms === null || ms === undefined || !total ? "" : ` (${Math.round((100 * ms) / total)} %)`);

for (const file of process.argv.slice(2)) {
  const report = JSON.parse(readFileSync(file, "utf8"));
  // Cut: ended on a pause heard inside the sentence, or part of the sentence was never recorded.
  for (const turn of report.turns) turn.cut = turn.stages.pause === null || isCut(turn.stages.pause) || turn.droppedSpeechMs > 0;
  const setting = report.speakAsReplyArrives ? "on" : "off";
  console.log(`\n"Speak as the reply arrives" ${setting} (the settings dialog showed it: ${report.settingShownInDialog})`);
  console.log(`  ${report.startedAt} → ${report.endedAt}; load average ${report.loadAtStart} at start, ${report.loadAtEnd} at end`);
  console.log(
    "| turn | end of speech → first reply sample, s | pause | recognition | first reply piece | rest of reply text | synthesis (measured) | to the output | synthesis, real voice est. | total, real voice est. | prompt tokens (reused) | load |",
  );
  console.log("|---|---|---|---|---|---|---|---|---|---|---|---|");
  for (const turn of report.turns) {
    const { stages: st, totalMs } = turn;
    console.log(
      `| ${turn.turn}${turn.cut ? " (cut)" : ""} | **${s(totalMs)}** | ${s(st.pause)}${share(st.pause, totalMs)} | ${s(st.recognition)}${share(st.recognition, totalMs)} | ` +
        `${s(st.firstPiece)}${share(st.firstPiece, totalMs)} | ${s(st.replyText)}${share(st.replyText, totalMs)} | ` +
        `${s(st.synthesis)}${share(st.synthesis, totalMs)} | ${s(st.output)}${share(st.output, totalMs)} | ` +
        `${s(turn.estimated?.synthesis)} (${turn.details.firstClipSeconds?.toFixed(2) ?? "–"} s of audio) | ` +
        `${s(turn.estimated?.totalMs)} | ${turn.service.promptTokens} (${turn.service.promptTokensReused}) | ${turn.load} |`,
    );
  }
  for (const turn of report.turns) {
    const tx = turn.details.transcriptions
      .map((x) => `asked ${s(x.askedAfterSpeechEndMs)} s after the speech ended, ${s(x.ms)} s`)
      .join("; ");
    console.log(
      `  turn ${turn.turn}: ${turn.speechSeconds.toFixed(1)} s spoken` +
        (turn.droppedSpeechMs ? ` (${s(turn.droppedSpeechMs)} s of it lost: nobody recorded)` : "") +
        (turn.pipeLagMs ? `, its end entered the pipe ${s(turn.pipeLagMs)} s late` : "") +
        `; transcriptions: ${tx || "none"}` +
        (turn.details.cancelledTranscriptions ? ` (${turn.details.cancelledTranscriptions} cancelled)` : "") +
        `; first speech ${JSON.stringify(turn.details.firstSpeechText)}` +
        turn.details.preparations.map((x) => `; ${x.name} ${s(x.ms)} s`).join(""),
    );
  }
  if (report.turns.some((turn) => turn.cut))
    console.log(
      "  (cut): part of the learner's sentence was never recorded, or the turn detector ended the turn less than its 1.1 s pause after the speech ended (on a pause it heard inside the sentence); such a turn's figures are not comparable.",
    );
  const goal = report.turns.find((turn) => turn.turn === GOAL_TURN);
  if (goal) {
    const limit = GOALS_MS[setting];
    const met = (ms) => (ms !== null && ms !== undefined && ms <= limit ? "met" : "not met");
    console.log(
      goal.cut
        ? `  goal at turn ${GOAL_TURN} (at most ${s(limit)} s): not assessed, the turn was cut (see above)`
        : `  goal at turn ${GOAL_TURN}: at most ${s(limit)} s. Measured ${s(goal.totalMs)} s: ${met(goal.totalMs)}; ` +
            `with the real voice's synthesis estimated (RTF ${KOKORO_RTF}) ${s(goal.estimated?.totalMs)} s: ${met(goal.estimated?.totalMs)}`,
    );
  }
}
