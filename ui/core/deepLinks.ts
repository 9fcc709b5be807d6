// Links of the application's own scheme handed over by the system. Its users load
// this module with import() when they first need it, so it stays out of the start
// page's bundle.
import { listen, type Unlisten } from "./bridge";

/** Calls `handler` with the URLs of each opening until the returned function is called. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten> {
  return listen("deep-link", handler);
}
