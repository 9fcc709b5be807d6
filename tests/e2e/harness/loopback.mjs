// Servers on the loopback interface for one test (model hosts, file servers): ended with
// the test, their open connections dropped.
import { createReadStream } from "node:fs";
import { listenLoopback } from "../../fixtures/loopback-server.mjs";

/**
 * Answers with `handler(req, res)` on 127.0.0.1 (`port` 0: any free one) until the test
 * ends. Resolves to `{ server, port, url(path) }`.
 */
export async function serveLoopback(t, handler, { port = 0 } = {}) {
  const server = await listenLoopback(handler, { port });
  t.after(() => server.close());
  return server;
}

/**
 * Sends a file as the body of `res` in pieces of `chunkBytes`, each `delayMs` after the
 * last one was written, so that a download lasts long enough to be watched.
 */
export function streamFilePaced(res, file, { chunkBytes = 64 * 1024, delayMs = 0 } = {}) {
  const stream = createReadStream(file, { highWaterMark: chunkBytes });
  stream.on("data", (chunk) => {
    stream.pause();
    res.write(chunk, () => setTimeout(() => stream.resume(), delayMs));
  });
  stream.on("end", () => res.end());
  stream.on("error", () => res.destroy());
}
