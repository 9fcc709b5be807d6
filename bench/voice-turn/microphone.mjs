// A microphone for the application under test that is fed real speech, and that knows
// when each utterance's last spoken sample went in: a PulseAudio daemon of the test's
// user whose default source reads a FIFO of 16 kHz mono 16-bit samples, kept fed in
// real time (silence between utterances), as tests/e2e/voice.test.mjs sets it up.
import path from "node:path";
import { execFileSync } from "node:child_process";
import { closeSync, constants, openSync, writeFileSync, writeSync } from "node:fs";
import { runOk, waitFor } from "../../tests/e2e/harness/index.mjs";
import { spawnTracked, stopTracked } from "../../tests/e2e/harness/processes.mjs";

const RATE = 16_000;
const BYTES_PER_MS = (RATE * 2) / 1000;
// A sample at or above this level (of full scale) is speech; espeak-ng ends its output
// with near-silence, which is not.
const SPEECH_LEVEL = 0.01;

/** Synthetic speech as 16 kHz mono 16-bit samples (espeak-ng, 150 words a minute). */
export function speech(text) {
  return execFileSync(
    "sh",
    ["-c", 'espeak-ng -s 150 --stdout "$1" | sox -t wav - -t raw -r 16000 -e signed -b 16 -c 1 -', "sh", text],
    { maxBuffer: 16 * 1024 * 1024 },
  );
}

/** Byte offset just past the last sample at or above the speech level. */
export function spokenEnd(samples) {
  const level = SPEECH_LEVEL * 32768;
  for (let i = samples.length - 2; i >= 0; i -= 2) {
    if (Math.abs(samples.readInt16LE(i)) >= level) return i + 2;
  }
  return 0;
}

/**
 * Starts the daemon and the feeder; returns { env, say(samples) }. `say` queues an
 * utterance and resolves once it has gone into the FIFO with
 * { spokenEndAt, endAt, seconds }: the time (Date.now()) of the write that carried
 * its last spoken sample, of the write that carried its last byte, and its length.
 */
export async function startMicrophone(t, home) {
  const fifo = path.join(home.path, "mic.fifo");
  const script = path.join(home.path, "pulse.pa");
  writeFileSync(
    script,
    [
      "load-module module-native-protocol-unix",
      "load-module module-null-sink sink_name=speakers",
      `load-module module-pipe-source source_name=mic file=${fifo} format=s16le rate=${RATE} channels=1`,
      "set-default-source mic",
      "set-default-sink speakers",
      "",
    ].join("\n"),
  );
  const daemon = spawnTracked(
    "pulseaudio",
    ["-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
    { env: home.env },
  );
  const pulseLog = [];
  daemon.stderr.on("data", (chunk) => pulseLog.push(String(chunk)));
  t.after(() => stopTracked(daemon));
  await waitFor(
    async () => /Default Source: mic/.test(await runOk("pactl", ["info"], { env: home.env, timeoutMs: 5000 }).catch(() => "")),
    { timeoutMs: 15_000, what: `the PulseAudio daemon (${pulseLog.join("").slice(-500)})` },
  );

  // Non-blocking: while nobody records, the daemon stops reading and the pipe fills up;
  // audio written then is dropped, as a real microphone's would be.
  const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
  const started = Date.now();
  let written = 0;
  // Utterances waiting or playing: { bytes, offset, spokenEnd, done }.
  const queue = [];
  const timer = setInterval(() => {
    const now = Date.now();
    const due = Math.floor((now - started) * BYTES_PER_MS) - written;
    if (due < 640) return;
    const chunk = Buffer.alloc(due - (due % 2));
    let filled = 0;
    const finished = [];
    while (queue.length && filled < chunk.length) {
      const head = queue[0];
      const n = head.bytes.copy(chunk, filled, head.offset, Math.min(head.bytes.length, head.offset + chunk.length - filled));
      if (head.offset < head.spokenEnd && head.offset + n >= head.spokenEnd) head.spokenEndAt = now;
      head.offset += n;
      filled += n;
      if (head.offset === head.bytes.length) finished.push(queue.shift());
    }
    try {
      writeSync(fd, chunk);
    } catch (error) {
      // EPIPE: the daemon has gone at the end of the run.
      if (error.code === "EPIPE") clearInterval(timer);
      else if (error.code !== "EAGAIN") throw error;
    }
    written += chunk.length;
    for (const utterance of finished) utterance.done(now);
  }, 10);
  t.after(() => {
    clearInterval(timer);
    closeSync(fd);
  });
  return {
    env: { PULSE_SERVER: `unix:${path.join(home.env.XDG_RUNTIME_DIR, "pulse/native")}` },
    say(samples) {
      return new Promise((resolve) => {
        const utterance = { bytes: samples, offset: 0, spokenEnd: spokenEnd(samples), spokenEndAt: null };
        utterance.done = (endAt) =>
          resolve({ spokenEndAt: utterance.spokenEndAt ?? endAt, endAt, seconds: samples.length / 2 / RATE });
        queue.push(utterance);
      });
    },
  };
}
