// A microphone for the application under test that is fed real speech, and that knows
// when each utterance's last spoken sample went in: a PulseAudio daemon of the test's
// user whose default source reads a FIFO of 16 kHz mono 16-bit samples, kept fed in
// real time (silence between utterances).
import path from "node:path";
import { execFileSync } from "node:child_process";
import { closeSync, constants, openSync, writeSync } from "node:fs";
import { MICROPHONE_RATE, startPipeMicrophone } from "../../tests/e2e/harness/pulse.mjs";

const BYTES_PER_MS = (MICROPHONE_RATE * 2) / 1000;
// A sample at or above this level (of full scale) is speech; espeak-ng ends its output
// with near-silence, which is not.
const SPEECH_LEVEL = 0.01;
// Audio the pipe has not taken for this long is dropped: nobody is recording.
const MAX_WAIT_MS = 1000;

/** Bytes of the utterance among the `length` stream bytes from `from` on. */
function overlap(utterance, from, length) {
  const start = Math.max(from, utterance.at);
  const end = Math.min(from + length, utterance.at + utterance.bytes.length);
  return Math.max(0, end - start);
}

/** Synthetic speech as 16 kHz mono 16-bit samples (espeak-ng, 150 words a minute). */
export function speech(text) {
  return execFileSync("sh", ["-c", 'espeak-ng -s 150 --stdout "$1" | sox -t wav - -t raw -r 16000 -e signed -b 16 -c 1 -', "sh", text], {
    maxBuffer: 16 * 1024 * 1024,
  });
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
 * { spokenEndAt, spokenMadeAt, endAt, seconds, droppedMs }: the time (Date.now()) of the
 * write that put its last spoken sample into the pipe, when that sample was due (in real
 * time; the same moment unless the pipe was full), when its last byte went in, its length,
 * and how much of it was dropped because nobody read the pipe (none while the
 * application records).
 */
export async function startMicrophone(t, home) {
  const fifo = await startPipeMicrophone(t, home);
  // Non-blocking: while nobody records, the daemon stops reading and the pipe fills up;
  // audio written then is dropped, as a real microphone's would be.
  const fd = openSync(fifo, constants.O_WRONLY | constants.O_NONBLOCK);
  // The smallest pipe (one page, 128 ms of audio): a pipe of the default 64 KB that filled
  // while nobody recorded would hold two seconds of old audio ahead of what is said next.
  execFileSync("/usr/bin/python3", [
    "-c",
    "import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK); fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, 4096)",
    fifo,
  ]);
  // The stream's bytes are numbered from the start: `produced` have been made (in real
  // time), `passed` have gone into the pipe or been dropped; `pending` lies between.
  const started = Date.now();
  let produced = 0;
  let passed = 0;
  let pending = [];
  // Utterances not yet wholly made, and those begun and not yet wholly passed.
  const queue = [];
  const inFlight = [];
  // Spells of 100 ms or more in which the pipe took nothing: [from, to].
  const refusals = [];
  let refusedSince = null;
  const timer = setInterval(() => {
    const now = Date.now();
    let due = Math.floor((now - started) * BYTES_PER_MS) - produced;
    due -= due % 2;
    if (due >= 320) {
      const chunk = Buffer.alloc(due);
      let filled = 0;
      while (queue.length && filled < due) {
        const head = queue[0];
        if (head.offset === 0) {
          head.at = produced + filled;
          inFlight.push(head);
        }
        const n = head.bytes.copy(chunk, filled, head.offset, Math.min(head.bytes.length, head.offset + due - filled));
        if (head.offset < head.spokenEnd && head.offset + n >= head.spokenEnd) head.spokenMadeAt = now;
        head.offset += n;
        filled += n;
        if (head.offset === head.bytes.length) queue.shift();
      }
      pending.push({ bytes: chunk, madeAt: now });
      produced += due;
    }
    // Into the pipe as far as it takes; whatever waited longer than MAX_WAIT_MS is lost,
    // as a microphone's sound is when nobody records (the daemon stops reading then).
    while (pending.length) {
      const head = pending[0];
      let taken = 0;
      try {
        taken = writeSync(fd, head.bytes, 0, Math.min(head.bytes.length, 4096));
      } catch (error) {
        // EPIPE: the daemon has gone at the end of the run.
        if (error.code === "EPIPE") clearInterval(timer);
        else if (error.code !== "EAGAIN") throw error;
      }
      if (taken === 0) refusedSince ??= now;
      else if (refusedSince !== null) {
        if (now - refusedSince >= 100) refusals.push([refusedSince, now]);
        refusedSince = null;
      }
      if (taken === 0 && now - head.madeAt > MAX_WAIT_MS) {
        for (const utterance of inFlight) utterance.droppedBytes += overlap(utterance, passed, head.bytes.length);
        taken = head.bytes.length;
      }
      if (taken === 0) break;
      passed += taken;
      if (taken === head.bytes.length) pending.shift();
      else head.bytes = head.bytes.subarray(taken);
    }
    for (const utterance of inFlight) {
      if (utterance.spokenAt === null && passed >= utterance.at + utterance.spokenEnd) utterance.spokenAt = now;
    }
    while (inFlight.length && passed >= inFlight[0].at + inFlight[0].bytes.length) inFlight.shift().done(now);
  }, 10);
  t.after(() => {
    clearInterval(timer);
    closeSync(fd);
  });
  return {
    env: { PULSE_SERVER: `unix:${path.join(home.env.XDG_RUNTIME_DIR, "pulse/native")}` },
    /** The spells since `from` (Date.now()) in which the pipe took nothing for 100 ms or more. */
    refusedSince(from) {
      const open = refusedSince !== null && Date.now() - refusedSince >= 100 ? [[refusedSince, null]] : [];
      return [...refusals, ...open].filter(([, to]) => to === null || to >= from);
    },
    say(samples) {
      return new Promise((resolve) => {
        const utterance = {
          bytes: samples,
          offset: 0,
          at: null,
          spokenEnd: spokenEnd(samples),
          spokenMadeAt: null,
          spokenAt: null,
          droppedBytes: 0,
        };
        utterance.done = (endAt) =>
          resolve({
            spokenEndAt: utterance.spokenAt ?? endAt,
            spokenMadeAt: utterance.spokenMadeAt,
            endAt,
            seconds: samples.length / 2 / MICROPHONE_RATE,
            droppedMs: utterance.droppedBytes / BYTES_PER_MS,
          });
        queue.push(utterance);
      });
    },
  };
}
