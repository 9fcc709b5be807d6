// The online practice service's address while the built-in origin is only a placeholder:
// the learner may give one in Settings. It is checked as an origin the page may send a
// sign-in to: https, or http only on this computer's loopback; no user, path, query or
// fragment. The settings record keeps it under `serviceAddress`; the record's `baseUrl`
// stays the built-in origin in storage and is the learner's address in memory.

import { PLACEHOLDER_SERVICE_URL } from "./partner";
import type { Settings } from "./settings";

export const SERVICE_ADDRESS_TEXTS = {
  notSetUp: "Online practice service (not set up)",
  label: "Online practice service address",
  placeholder: "https://practice.example.org",
  save: "Use this address",
  needed: "Enter the address of an online practice service to practise online.",
  saved: (host: string) => `Using ${host}.`,
  removed: "The address was removed.",
} as const;

export const ADDRESS_PROBLEMS = {
  notAnAddress: "This is not a web address. Write it like https://practice.example.org.",
  notSecure: "Use an https:// address (http:// only for a service on this computer).",
  hasMore: "Give the address only, without a path, query or user name.",
} as const;

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

export type AddressCheck = { ok: true; origin: string } | { ok: false; problem: string };

/** The origin a typed address names, or what is wrong with it. */
export function checkServiceAddress(text: unknown): AddressCheck {
  if (typeof text !== "string") return { ok: false, problem: ADDRESS_PROBLEMS.notAnAddress };
  const typed = text.trim();
  let url: URL;
  try {
    url = new URL(typed);
  } catch {
    return { ok: false, problem: ADDRESS_PROBLEMS.notAnAddress };
  }
  if ((url.protocol !== "https:" && url.protocol !== "http:") || url.hostname === "") {
    return { ok: false, problem: ADDRESS_PROBLEMS.notAnAddress };
  }
  if (url.protocol === "http:" && !LOOPBACK_HOSTS.has(url.hostname)) return { ok: false, problem: ADDRESS_PROBLEMS.notSecure };
  if (url.username !== "" || url.password !== "" || url.pathname !== "/" || url.search !== "" || url.hash !== "" || /[?#]$/.test(typed)) {
    return { ok: false, problem: ADDRESS_PROBLEMS.hasMore };
  }
  return { ok: true, origin: url.origin };
}

/** Whether the built-in origin is the placeholder no online service answers at. */
export const builtInIsPlaceholder = (builtInUrl: string): boolean => builtInUrl === PLACEHOLDER_SERVICE_URL;

/**
 * The origin the online service is reached at: the built-in one, or while that is the
 * placeholder, the learner's address when it checks out.
 */
export function onlineOrigin(builtInUrl: string, settings: Pick<Settings, "serviceAddress">): string {
  if (!builtInIsPlaceholder(builtInUrl)) return builtInUrl;
  const check = checkServiceAddress(settings.serviceAddress);
  return check.ok ? check.origin : builtInUrl;
}

/** Whether the online choice has somewhere to go. */
export const onlineIsSetUp = (builtInUrl: string, settings: Pick<Settings, "serviceAddress">): boolean =>
  onlineOrigin(builtInUrl, settings) !== PLACEHOLDER_SERVICE_URL;

/**
 * The settings change for a typed address: an empty one removes the address, a good one
 * becomes the address and the base URL; otherwise the problem to show.
 */
export function addressChange(
  builtInUrl: string,
  typed: string,
): { ok: true; patch: Pick<Settings, "serviceAddress" | "baseUrl"> } | { ok: false; problem: string } {
  if (typed.trim() === "") return { ok: true, patch: { serviceAddress: undefined, baseUrl: builtInUrl } };
  const check = checkServiceAddress(typed);
  if (!check.ok) return check;
  return { ok: true, patch: { serviceAddress: check.origin, baseUrl: check.origin } };
}
