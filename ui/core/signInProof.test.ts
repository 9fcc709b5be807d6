import { webcrypto } from "node:crypto";
import { describe, expect, it } from "vitest";
import { PENDING_SIGN_IN_MS, SignInProof, base64url, challengeOf } from "./signInProof";

const sha256 = (bytes: Uint8Array) => webcrypto.subtle.digest("SHA-256", bytes);

// The example pair of the PKCE standard (RFC 7636, appendix B), and the random bytes behind its verifier.
const RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const RFC_BYTES = [
  116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132,
  141, 121,
];

describe("encoding and digest", () => {
  it.each([
    [[], ""],
    [[0xff], "_w"],
    [[0xfb, 0xff], "-_8"],
    [[0x4d, 0x61, 0x6e], "TWFu"],
    [RFC_BYTES, RFC_VERIFIER],
  ])("base64url of %j is %j, unpadded", (bytes, text) => {
    expect(base64url(Uint8Array.from(bytes))).toBe(text);
  });

  it("gives the standard's challenge for its verifier", async () => {
    expect(await challengeOf(RFC_VERIFIER, sha256)).toBe(RFC_CHALLENGE);
  });

  it.skipIf(!globalThis.crypto?.subtle)("works on the platform's own random source and digest", async () => {
    const proof = new SignInProof();
    const challenge = await proof.start();
    const verifier = proof.pendingVerifier()!;
    expect(verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(challenge).toBe(await challengeOf(verifier, sha256));
  });
});

/** A proof whose random bytes are the RFC's first, then all 1s, 2s, …, and whose clock the test sets. */
function proofWith(overrides: { sha256?: (bytes: Uint8Array) => Promise<ArrayBuffer> } = {}) {
  const clock = { now: 0 };
  let draws = 0;
  const proof = new SignInProof({
    random: (bytes) => {
      const draw = draws++;
      bytes.set(draw === 0 ? RFC_BYTES : new Array(bytes.length).fill(draw));
    },
    sha256: overrides.sha256 ?? sha256,
    now: () => clock.now,
  });
  return { proof, clock, draws: () => draws };
}

describe("the page's pending sign-in", () => {
  it("is none until a start, whose challenge is that of a fresh 43-character verifier", async () => {
    const { proof } = proofWith();
    expect(proof.pendingVerifier()).toBeNull();
    expect(await proof.start()).toBe(RFC_CHALLENGE);
    expect(proof.pendingVerifier()).toBe(RFC_VERIFIER);
  });

  it("is shared by starts while it is pending, and lasts from the last of them", async () => {
    const { proof, clock, draws } = proofWith();
    await proof.start();
    clock.now = PENDING_SIGN_IN_MS - 1;
    expect(await proof.start()).toBe(RFC_CHALLENGE);
    expect(draws()).toBe(1);
    clock.now = 2 * PENDING_SIGN_IN_MS - 2;
    expect(proof.pendingVerifier()).toBe(RFC_VERIFIER);
    clock.now = 2 * PENDING_SIGN_IN_MS - 1;
    expect(proof.pendingVerifier()).toBeNull();

    const next = await proof.start();
    expect(next).not.toBe(RFC_CHALLENGE);
    expect(next).toBe(await challengeOf(proof.pendingVerifier()!, sha256));
  });

  it("is forgotten when finished; the next start makes a new verifier", async () => {
    const { proof } = proofWith();
    await proof.start();
    proof.finish();
    expect(proof.pendingVerifier()).toBeNull();
    await proof.start();
    expect(proof.pendingVerifier()).toBe(base64url(new Uint8Array(32).fill(1)));
  });

  it("two starts before the digest is done share one verifier", async () => {
    const { proof, draws } = proofWith();
    const [first, second] = await Promise.all([proof.start(), proof.start()]);
    expect(first).toBe(RFC_CHALLENGE);
    expect(second).toBe(RFC_CHALLENGE);
    expect(draws()).toBe(1);
  });

  it("a digest that fails fails the start and leaves nothing pending", async () => {
    const { proof } = proofWith({ sha256: async () => Promise.reject(new Error("no digest here")) });
    await expect(proof.start()).rejects.toThrow("no digest here");
    expect(proof.pendingVerifier()).toBeNull();
  });
});
