import { describe, expect, it } from "vitest";
import { memoryKeyValueStore } from "../core/stores";
import { WELCOME_KEY, WindowState } from "./windowState";

describe("dialog slot", () => {
  type Step = (ui: WindowState) => void;
  const settingsButton: Step = (ui) => ui.toggleDialog("settings");
  const signInButton: Step = (ui) => ui.toggleDialog("signin");
  const bannerSettings: Step = (ui) => ui.openDialog("settings");
  const needToken: Step = (ui) => ui.needToken();
  const close: Step = (ui) => ui.closeDialog();

  it.each([
    { name: "settings button twice opens then closes", steps: [settingsButton, settingsButton], dialogs: ["settings", "none"] },
    { name: "sign-in while settings is open replaces it", steps: [settingsButton, signInButton], dialogs: ["settings", "signin"] },
    { name: "settings while sign-in is open replaces it", steps: [signInButton, settingsButton], dialogs: ["signin", "settings"] },
    { name: "the banner's Settings never closes", steps: [settingsButton, bannerSettings], dialogs: ["settings", "settings"] },
    { name: "a missing token opens sign-in over settings", steps: [settingsButton, needToken], dialogs: ["settings", "signin"] },
    { name: "a missing token keeps sign-in open", steps: [signInButton, needToken], dialogs: ["signin", "signin"] },
    { name: "closing empties the slot", steps: [signInButton, close], dialogs: ["signin", "none"] },
  ])("$name", ({ steps, dialogs }) => {
    const ui = new WindowState(memoryKeyValueStore());
    expect(steps.map((step) => (step(ui), ui.getState().dialog))).toEqual(dialogs);
  });

  it("the saved and progress flags stay apart from the slot", () => {
    const ui = new WindowState(memoryKeyValueStore());
    ui.setProgressOpen(true);
    ui.setSavedOpen(true);
    ui.toggleDialog("settings");
    ui.toggleDialog("settings");
    expect(ui.getState()).toMatchObject({ dialog: "none", savedOpen: true, progressOpen: true });
  });

  it("only a missing token asks for the token field's focus, afresh each time", () => {
    const ui = new WindowState(memoryKeyValueStore());
    ui.toggleDialog("signin");
    expect(ui.getState().tokenRequest).toBe(0);
    ui.needToken();
    const first = ui.getState().tokenRequest;
    ui.needToken();
    expect(first).toBeGreaterThan(0);
    expect(ui.getState().tokenRequest).not.toBe(first);
    ui.closeDialog();
    ui.toggleDialog("signin");
    expect(ui.getState().tokenRequest).toBe(0);
  });
});

describe("composer input", () => {
  it.each([
    { typed: "", recognised: "hello there", result: "hello there" },
    { typed: "I think", recognised: "it works", result: "I think it works" },
  ])("recognised text is added to $typed", ({ typed, recognised, result }) => {
    const ui = new WindowState(memoryKeyValueStore());
    ui.setInput(typed);
    ui.appendInput(recognised);
    expect(ui.getState().input).toBe(result);
  });
});

describe("welcome flag", () => {
  it.each([
    { stored: undefined, seen: false },
    { stored: "1", seen: true },
    { stored: "true", seen: false },
  ])("stored $stored reads as seen: $seen", ({ stored, seen }) => {
    const kv = memoryKeyValueStore(stored === undefined ? {} : { [WELCOME_KEY]: stored });
    expect(new WindowState(kv).getState().welcomeSeen).toBe(seen);
  });

  it("is stored as 1 and survives a new start", () => {
    const kv = memoryKeyValueStore();
    new WindowState(kv).markWelcomeSeen();
    expect(kv.data.get(WELCOME_KEY)).toBe("1");
    expect(new WindowState(kv).getState().welcomeSeen).toBe(true);
  });

  it("is remembered for the run when the storage refuses it", () => {
    const kv = memoryKeyValueStore();
    kv.set = () => {
      throw new Error("quota");
    };
    const ui = new WindowState(kv);
    ui.markWelcomeSeen();
    expect(ui.getState().welcomeSeen).toBe(true);
  });
});
