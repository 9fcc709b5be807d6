import { describe, expect, it } from "vitest";
import { PLACEHOLDER_SERVICE_URL } from "./partner";
import { ADDRESS_PROBLEMS, addressChange, checkServiceAddress, onlineIsSetUp, onlineOrigin } from "./serviceAddress";

describe("checking an online service address", () => {
  it.each([
    ["https://practice.example.org", "https://practice.example.org"],
    ["  https://practice.example.org/  ", "https://practice.example.org"],
    ["https://Practice.Example.org:8443", "https://practice.example.org:8443"],
    ["http://127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["http://localhost:3000/", "http://localhost:3000"],
    ["http://[::1]:9000", "http://[::1]:9000"],
  ])("%j is the origin %s", (typed, origin) => {
    expect(checkServiceAddress(typed)).toEqual({ ok: true, origin });
  });

  it.each([
    ["", ADDRESS_PROBLEMS.notAnAddress],
    ["practice.example.org", ADDRESS_PROBLEMS.notAnAddress],
    ["ftp://practice.example.org", ADDRESS_PROBLEMS.notAnAddress],
    ["javascript:alert(1)", ADDRESS_PROBLEMS.notAnAddress],
    ["file:///etc/passwd", ADDRESS_PROBLEMS.notAnAddress],
    ["http://practice.example.org", ADDRESS_PROBLEMS.notSecure],
    ["http://192.168.1.5:8080", ADDRESS_PROBLEMS.notSecure],
    ["http://127.0.0.1.example.org", ADDRESS_PROBLEMS.notSecure],
    ["https://practice.example.org/api", ADDRESS_PROBLEMS.hasMore],
    ["https://practice.example.org/?x=1", ADDRESS_PROBLEMS.hasMore],
    ["https://practice.example.org/?", ADDRESS_PROBLEMS.hasMore],
    ["https://practice.example.org#top", ADDRESS_PROBLEMS.hasMore],
    ["https://learner:secret@practice.example.org", ADDRESS_PROBLEMS.hasMore],
  ])("%j is refused: %s", (typed, problem) => {
    expect(checkServiceAddress(typed)).toEqual({ ok: false, problem });
  });

  it("refuses a stored value that is not text", () => {
    expect(checkServiceAddress(42)).toEqual({ ok: false, problem: ADDRESS_PROBLEMS.notAnAddress });
  });
});

describe("the online origin", () => {
  const real = "https://practice.school.example";

  it("is the built-in one when it is real, whatever address was stored", () => {
    expect(onlineOrigin(real, { serviceAddress: "https://other.example" })).toBe(real);
    expect(onlineIsSetUp(real, {})).toBe(true);
  });

  it("is the learner's checked address while the built-in one is the placeholder", () => {
    expect(onlineOrigin(PLACEHOLDER_SERVICE_URL, { serviceAddress: "https://mine.example/" })).toBe("https://mine.example");
    expect(onlineIsSetUp(PLACEHOLDER_SERVICE_URL, { serviceAddress: "https://mine.example" })).toBe(true);
  });

  it("stays the placeholder, not set up, without an address or with one that does not check out", () => {
    for (const serviceAddress of [undefined, "", "http://far.example", "https://x.example/path"]) {
      expect(onlineOrigin(PLACEHOLDER_SERVICE_URL, { serviceAddress })).toBe(PLACEHOLDER_SERVICE_URL);
      expect(onlineIsSetUp(PLACEHOLDER_SERVICE_URL, { serviceAddress })).toBe(false);
    }
  });

  it("changes with a typed address: a good one is used, an empty one removed, a bad one refused", () => {
    expect(addressChange(PLACEHOLDER_SERVICE_URL, " https://mine.example/ ")).toEqual({
      ok: true,
      patch: { serviceAddress: "https://mine.example", baseUrl: "https://mine.example" },
    });
    expect(addressChange(PLACEHOLDER_SERVICE_URL, "  ")).toEqual({
      ok: true,
      patch: { serviceAddress: undefined, baseUrl: PLACEHOLDER_SERVICE_URL },
    });
    expect(addressChange(PLACEHOLDER_SERVICE_URL, "http://far.example")).toEqual({ ok: false, problem: ADDRESS_PROBLEMS.notSecure });
  });
});
