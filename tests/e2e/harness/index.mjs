export { launchApp, App, AppGoneError, PageError } from "./app.mjs";
export { newHome, Home } from "./home.mjs";
export { waitFor, sleep, run, runOk } from "./processes.mjs";
export { runEnv, repoRoot } from "./run-env.mjs";
export { tinyConversationModel } from "./models.mjs";
