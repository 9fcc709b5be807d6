// The proof that a ticket coming back through the deep link belongs to a sign-in this
// page started: a random verifier per sign-in, kept only in memory. The service is given
// its S256 challenge when the sign-in starts and hands the ticket out only against the
// verifier, so a link made by someone else's sign-in signs nobody in here.

import type { Clock } from "./ids";

/**
 * How long a sign-in stays pending after its last start: the service keeps a start for
 * 10 minutes and its ticket for 2 more.
 */
export const PENDING_SIGN_IN_MS = 12 * 60 * 1000;

/** Random bytes behind a verifier: 32 give 43 base64url characters. */
const VERIFIER_BYTES = 32;

export interface ProofDeps {
  /** Fills the array with random bytes (crypto.getRandomValues). */
  random?: (bytes: Uint8Array<ArrayBuffer>) => void;
  /** SHA-256 of the bytes (crypto.subtle.digest). */
  sha256?: (bytes: Uint8Array<ArrayBuffer>) => Promise<ArrayBuffer>;
  now?: Clock;
}

/** Unpadded base64url, as the service reads it. */
export function base64url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const webRandom = (bytes: Uint8Array<ArrayBuffer>): void => void globalThis.crypto.getRandomValues(bytes);
const webSha256 = (bytes: Uint8Array<ArrayBuffer>): Promise<ArrayBuffer> => globalThis.crypto.subtle.digest("SHA-256", bytes);

/** base64url(SHA-256(verifier)): the challenge the start URL carries. */
export async function challengeOf(verifier: string, sha256 = webSha256): Promise<string> {
  return base64url(new Uint8Array(await sha256(new TextEncoder().encode(verifier))));
}

/**
 * The page's pending sign-in. One lives as long as the page, shared by every opening of
 * the sign-in dialog, so a dialog closed and opened again while the learner is in the
 * browser still takes the ticket. Starts made while one is pending (a second button, a
 * second browser tab) share its verifier, so whichever of them the learner finishes works.
 */
export class SignInProof {
  readonly #random: (bytes: Uint8Array<ArrayBuffer>) => void;
  readonly #sha256: (bytes: Uint8Array<ArrayBuffer>) => Promise<ArrayBuffer>;
  readonly #now: Clock;
  #verifier: string | null = null;
  #challenge: Promise<string> = Promise.resolve("");
  #until = 0;

  constructor(deps: ProofDeps = {}) {
    this.#random = deps.random ?? webRandom;
    this.#sha256 = deps.sha256 ?? webSha256;
    this.#now = deps.now ?? Date.now;
  }

  /** A provider button: the challenge to send with the start. */
  start(): Promise<string> {
    if (this.pendingVerifier() === null) {
      const bytes = new Uint8Array(VERIFIER_BYTES);
      this.#random(bytes);
      const verifier = base64url(bytes);
      // Set at once, so a second start before the digest is done shares it.
      this.#verifier = verifier;
      this.#challenge = challengeOf(verifier, this.#sha256).catch((error: unknown) => {
        if (this.#verifier === verifier) this.finish();
        throw error;
      });
    }
    this.#until = this.#now() + PENDING_SIGN_IN_MS;
    return this.#challenge;
  }

  /** The verifier of the sign-in this page has pending, or null when none is. */
  pendingVerifier(): string | null {
    if (this.#verifier !== null && this.#now() >= this.#until) this.finish();
    return this.#verifier;
  }

  /** The sign-in is done: its verifier is forgotten. */
  finish(): void {
    this.#verifier = null;
  }
}
