export { launchApp, App, AppGoneError, PageError } from "./app.mjs";
export { newHome, Home } from "./home.mjs";
export { waitFor, sleep, run, runOk, freePort } from "./processes.mjs";
export { runEnv, repoRoot } from "./run-env.mjs";
export { tinyConversationModel } from "./models.mjs";
export { serveLoopback, streamFilePaced } from "./loopback.mjs";
export { sendTurn, recordReplyStates } from "./turns.mjs";
