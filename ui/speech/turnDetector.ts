// End-of-turn detection for hands-free speaking, from the energy of each frame.

export interface TurnParams {
  /** A frame whose RMS level is at or above this counts as speech (full scale is 1.0). */
  speechLevel: number;
  /** Seconds of continuous silence after speech that end the turn. */
  hangoverSec: number;
  /** Seconds of speech, counted over the whole turn, needed before silence can end it. */
  minSpeechSec: number;
  /** Seconds after which the turn ends whatever was heard. */
  maxSec: number;
}

export const DEFAULT_TURN_PARAMS: Readonly<TurnParams> = Object.freeze({
  speechLevel: 0.025,
  hangoverSec: 1.1,
  minSpeechSec: 0.3,
  maxSec: 30,
});

/** The default parameters, with the learner's pause setting when there is one. */
export function turnParams(hangoverSec?: number): TurnParams {
  const params = { ...DEFAULT_TURN_PARAMS };
  if (typeof hangoverSec === "number" && Number.isFinite(hangoverSec)) params.hangoverSec = hangoverSec;
  return params;
}

/** Square root of the mean of the squared samples; 0 for an empty frame. */
export function rmsLevel(frame: ArrayLike<number>): number {
  const n = frame.length;
  if (n === 0) return 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const s = frame[i];
    sum += s * s;
  }
  return Math.sqrt(sum / n);
}

export class TurnDetector {
  /** Seconds of speech frames so far, not necessarily contiguous. */
  speechSec = 0;
  /** Seconds of silence since the last speech frame; only counted once speech was heard. */
  silenceSec = 0;
  /** Seconds of audio so far. */
  totalSec = 0;

  constructor(readonly params: TurnParams = turnParams()) {}

  /** Takes one frame of level `level` lasting `durationSec`; true once the turn has ended. */
  update(level: number, durationSec: number): boolean {
    const p = this.params;
    this.totalSec += durationSec;
    if (level >= p.speechLevel) {
      this.speechSec += durationSec;
      this.silenceSec = 0;
    } else if (this.speechSec > 0) {
      this.silenceSec += durationSec;
    }
    return (this.speechSec >= p.minSpeechSec && this.silenceSec >= p.hangoverSec) || this.totalSec >= p.maxSec;
  }
}
