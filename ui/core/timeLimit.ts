// Time limits for the requests of a turn, so that a service that stops answering
// cannot keep a turn (and with it the whole conversation) busy for good.

/** How long a turn's request may go without receiving anything. */
export const TURN_TIME_LIMIT_MS = 45_000;

/** The request got nothing within its time limit; a transport failure like a cut connection. */
export class NoAnswerError extends Error {
  constructor(limitMs: number) {
    const seconds = Math.round(limitMs / 100) / 10;
    super(`no answer within ${seconds} s`);
    this.name = "NoAnswerError";
  }
}

export interface IdleLimit {
  /** Fires when the outer signal does, or when the limit passes without `touch`. */
  readonly signal: AbortSignal;
  /** Something arrived: the limit starts again. */
  touch(): void;
  dispose(): void;
}

export function idleLimit(outer: AbortSignal, limitMs: number): IdleLimit {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const arm = () => {
    clearTimeout(timer);
    timer = setTimeout(() => controller.abort(new NoAnswerError(limitMs)), limitMs);
  };
  const follow = () => {
    clearTimeout(timer);
    controller.abort(outer.reason);
  };
  if (outer.aborted) follow();
  else {
    outer.addEventListener("abort", follow, { once: true });
    arm();
  }
  return {
    signal: controller.signal,
    touch: () => {
      if (!controller.signal.aborted) arm();
    },
    dispose: () => {
      clearTimeout(timer);
      outer.removeEventListener("abort", follow);
    },
  };
}

/**
 * Settles as the promise does, or rejects with the signal's reason as soon as it
 * fires, whether or not the work behind the promise notices the signal.
 */
export function untilAborted<T>(promise: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) {
    promise.catch(() => {});
    return Promise.reject(signal.reason);
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}
