// A PulseAudio daemon of the test's own user whose default source reads a FIFO of
// 16 kHz mono 16-bit samples (its sink plays into nothing): the microphone that tests
// and benchmarks feed with speech.
import path from "node:path";
import { writeFileSync } from "node:fs";
import { runOk, spawnTracked, stopTracked, waitFor } from "./processes.mjs";

export const MICROPHONE_RATE = 16_000;

/** Starts the daemon (stopped after the test) once it serves the FIFO; returns the FIFO's path. */
export async function startPipeMicrophone(t, home) {
  const fifo = path.join(home.path, "mic.fifo");
  const script = path.join(home.path, "pulse.pa");
  writeFileSync(
    script,
    [
      "load-module module-native-protocol-unix",
      "load-module module-null-sink sink_name=speakers",
      `load-module module-pipe-source source_name=mic file=${fifo} format=s16le rate=${MICROPHONE_RATE} channels=1`,
      "set-default-source mic",
      "set-default-sink speakers",
      "",
    ].join("\n"),
  );
  const daemon = spawnTracked("pulseaudio", ["-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"], { env: home.env });
  const pulseLog = [];
  daemon.stderr.on("data", (chunk) => pulseLog.push(String(chunk)));
  t.after(() => stopTracked(daemon));
  await waitFor(async () => /Default Source: mic/.test(await runOk("pactl", ["info"], { env: home.env, timeoutMs: 5000 }).catch(() => "")), {
    timeoutMs: 15_000,
    what: `the PulseAudio daemon (${pulseLog.join("").slice(-500)})`,
  });
  return fifo;
}
