// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "../core/observable";
import { PLACEHOLDER_SERVICE_URL } from "../core/partner";
import type { Settings } from "../core/settings";
import { deferred } from "../core/testing/deferred";
import { SettingsDialog } from "./SettingsDialog";
import type { SpeechPlayerState } from "../speech/speechPlayer";
import { VOICES } from "../speech/voices";
import type { VoicePlayer } from "./SettingsDialogVoice";

afterEach(cleanup);

function fakePlayer(voice = 1) {
  const state = new StateCell<SpeechPlayerState>({ phase: "idle", voice, speakReplies: true, voiceCorrections: true });
  const player: VoicePlayer & { state: typeof state } = {
    state,
    supported: true,
    voices: VOICES,
    getState: state.getState,
    subscribe: state.subscribe,
    setVoice: vi.fn((sid: number) => state.update((s) => ({ ...s, voice: sid }))),
    preview: vi.fn(async () => {}),
    resetVoice: vi.fn(),
  };
  return player;
}

interface Options {
  builtInUrl?: string;
  stored?: Partial<Settings>;
  userData?: boolean;
  download?: (conversationModel: boolean) => Promise<unknown>;
  clear?: () => Promise<unknown>;
  voice?: number;
}

function dialog({ builtInUrl = PLACEHOLDER_SERVICE_URL, stored = {}, userData = true, download, clear, voice }: Options = {}) {
  const settings = new StateCell<Settings>({ baseUrl: builtInUrl, token: "", ...stored });
  const change = (patch: Partial<Settings>) => settings.update((current) => ({ ...current, ...patch }));
  const player = fakePlayer(voice);
  const downloadRunning = new StateCell(false);
  const onClearUserData = vi.fn((): string | null => null);
  const models = {
    download: vi.fn(download ?? (async () => null)),
    clear: vi.fn(clear ?? (async () => null)),
  };
  const view = render(
    <SettingsDialog
      settings={settings}
      change={change}
      builtInUrl={builtInUrl}
      player={player}
      downloadRunning={downloadRunning}
      hasUserData={() => userData}
      onClearUserData={onClearUserData}
      models={models}
    />,
  );
  const byId = <T extends HTMLElement>(id: string) => view.container.querySelector<T>(`#${id}`)!;
  const select = () => byId<HTMLSelectElement>("settings-partner");
  return { settings, view, select, byId, player, downloadRunning, onClearUserData, models };
}

const optionTexts = (select: HTMLSelectElement) => [...select.options].map((o) => [o.value, o.textContent]);

describe("settings dialog, Practice section", () => {
  it("offers this computer and an online service that is not set up, on this computer by default", () => {
    const { view, select, byId } = dialog();
    expect(view.container.querySelector(".section-title")!.textContent).toBe("Practice");
    expect(view.getByLabelText("Conversation partner")).toBe(select());
    expect(optionTexts(select())).toEqual([
      ["local", "On this computer (private)"],
      ["online", "Online practice service (not set up)"],
    ]);
    expect(select().value).toBe("local");
    expect(byId("settings-service-address")).toBeNull();
  });

  it("asks for an address when the online service is chosen, and uses one that checks out", () => {
    const { view, select, byId, settings } = dialog();
    act(() => void fireEvent.change(select(), { target: { value: "online" } }));
    expect(byId("settings-partner-hint").textContent).toBe("Enter the address of an online practice service to practise online.");
    const field = view.getByLabelText("Online practice service address") as HTMLInputElement;
    const status = () => byId("settings-service-address-status");

    act(() => void fireEvent.change(field, { target: { value: "http://practice.example.org" } }));
    act(() => void fireEvent.submit(field.form!));
    expect([status().textContent, status().className]).toEqual([
      "Use an https:// address (http:// only for a service on this computer).",
      "hint required",
    ]);
    expect(settings.getState().serviceAddress).toBeUndefined();
    expect(settings.getState().baseUrl).toBe(PLACEHOLDER_SERVICE_URL);

    act(() => void fireEvent.change(field, { target: { value: " https://practice.example.org/ " } }));
    act(() => void fireEvent.click(view.getByRole("button", { name: "Use this address" })));
    expect(settings.getState()).toMatchObject({
      partner: "online",
      serviceAddress: "https://practice.example.org",
      baseUrl: "https://practice.example.org",
    });
    expect([status().textContent, status().className]).toEqual(["Using practice.example.org.", "hint"]);
    expect(field.value).toBe("https://practice.example.org");
    expect(select().options[1].textContent).toBe("practice.example.org");
    expect(byId("settings-partner-hint").textContent).toBe("Runs online; sending needs a sign-in.");

    // An empty address goes back to not set up.
    act(() => void fireEvent.change(field, { target: { value: "" } }));
    act(() => void fireEvent.submit(field.form!));
    expect(settings.getState().serviceAddress).toBeUndefined();
    expect(settings.getState().baseUrl).toBe(PLACEHOLDER_SERVICE_URL);
    expect(select().options[1].textContent).toBe("Online practice service (not set up)");
  });

  it("asks for no address when a real online service is built in", () => {
    const { byId } = dialog({ builtInUrl: "https://practice.school.example", stored: { partner: "online" } });
    expect(byId("settings-service-address")).toBeNull();
    expect(byId("settings-partner-hint").textContent).toBe("Runs online; sending needs a sign-in.");
  });

  it("stores the choice in the settings record and keeps the record's other fields", () => {
    const { settings, select } = dialog({ stored: { accent: "british", vadPause: 2 } });
    act(() => void fireEvent.change(select(), { target: { value: "online" } }));
    expect(settings.getState()).toMatchObject({ partner: "online", accent: "british", vadPause: 2 });
    expect(select().value).toBe("online");
    act(() => void fireEvent.change(select(), { target: { value: "local" } }));
    expect(settings.getState().partner).toBe("local");
  });

  it("shows the online service when a real one is built in and nothing was chosen", () => {
    const { select } = dialog({ builtInUrl: "https://practice.school.example" });
    expect(select().value).toBe("online");
    expect(select().options[1].textContent).toBe("practice.school.example");
  });

  it("lists the voices in two accent groups, shows the player's voice and makes the chosen one current", () => {
    const { view, player } = dialog();
    const voice = view.getByLabelText("Voice") as HTMLSelectElement;
    const groups = [...voice.querySelectorAll("optgroup")].map((group) => [
      group.label,
      [...group.querySelectorAll("option")].map((option) => option.textContent),
    ]);
    expect(groups).toEqual([
      ["American English", ["Bella — Female", "Nicole — Female", "Sarah — Female", "Sky — Female", "Adam — Male", "Michael — Male"]],
      ["British English", ["Emma — Female", "Isabella — Female", "George — Male", "Lewis — Male"]],
    ]);
    expect(voice.value).toBe("1");
    act(() => void fireEvent.change(voice, { target: { value: "9" } }));
    expect(player.setVoice).toHaveBeenCalledWith(9);
    expect(voice.value).toBe("9");
  });

  it.each([
    [9, "George — Male"],
    [12, "Voice 12 (not in the list)"],
    [2.5, "Voice 2.5 (not in the list)"],
  ])("shows a stored voice %s as %s, and choosing a listed one leaves the unlisted entry", (voice, shown) => {
    const { view } = dialog({ voice });
    const select = view.getByLabelText("Voice") as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toBe(shown);
    act(() => void fireEvent.change(select, { target: { value: "7" } }));
    expect(select.selectedOptions[0].textContent).toBe("Emma — Female");
    expect([...select.options].some((option) => option.textContent!.includes("not in the list"))).toBe(false);
  });

  it("Preview plays the preview, and reads Preparing… while the voice is being prepared", () => {
    const { view, player } = dialog();
    const preview = view.getByRole("button", { name: "Preview" });
    fireEvent.click(preview);
    expect(player.preview).toHaveBeenCalledTimes(1);
    act(() => player.state.update((s) => ({ ...s, phase: "preparing" })));
    expect(preview.textContent).toBe("Preparing…");
    act(() => player.state.update((s) => ({ ...s, phase: "ready" })));
    expect(preview.textContent).toBe("Preview");
  });

  it.each([
    { field: "settings-difficulty", stored: {}, shown: "normal", pick: "hard", patch: { difficulty: "hard" } },
    { field: "settings-difficulty", stored: { difficulty: "easy" }, shown: "easy", pick: "normal", patch: { difficulty: "normal" } },
    { field: "settings-accent", stored: {}, shown: "any", pick: "british", patch: { accent: "british" } },
    { field: "settings-accent", stored: { accent: "american" }, shown: "american", pick: "any", patch: { accent: "any" } },
  ] as const)("$field shows $shown for $stored and sets $patch", ({ field, stored, shown, pick, patch }) => {
    const { byId, settings } = dialog({ stored });
    const select = byId<HTMLSelectElement>(field);
    expect(select.value).toBe(shown);
    act(() => void fireEvent.change(select, { target: { value: pick } }));
    expect(settings.getState()).toMatchObject(patch);
  });

  it("offers the difficulties and accents by their texts", () => {
    const { byId } = dialog();
    expect(optionTexts(byId("settings-difficulty"))).toEqual([
      ["easy", "Easy — simple words, patient"],
      ["normal", "Normal"],
      ["hard", "Hard — native pace, challenging"],
    ]);
    expect(optionTexts(byId("settings-accent"))).toEqual([
      ["any", "Any"],
      ["american", "American"],
      ["british", "British"],
    ]);
  });

  it.each([
    { stored: { vadPause: 2 }, value: "2", hint: "2.0s silence ends a turn" },
    { stored: {}, value: "1.1", hint: "1.1s silence ends a turn" },
    { stored: { vadPause: 0.6 }, value: "0.6", hint: "0.6s silence ends a turn" },
  ])("the pause slider for $stored sits at $value with the hint $hint", ({ stored, value, hint }) => {
    const { view, byId } = dialog({ stored });
    const slider = view.getByLabelText("Hands-free pause") as HTMLInputElement;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(["0.6", "2.5", "0.1", value]);
    expect(byId("settings-pause-hint").textContent).toBe(hint);
  });

  it.each([
    { stored: {}, checked: false },
    { stored: { speakAsReplyArrives: false }, checked: false },
    { stored: { speakAsReplyArrives: true }, checked: true },
  ])("'Speak as the reply arrives' for $stored is checked: $checked, and a click flips the setting", ({ stored, checked }) => {
    const { view, settings } = dialog({ stored: { ...stored, vadPause: 2 } });
    const box = view.getByLabelText("Speak as the reply arrives") as HTMLInputElement;
    expect(box.id).toBe("settings-speak-as-arrives");
    expect(box.checked).toBe(checked);
    act(() => void fireEvent.click(box));
    expect(settings.getState()).toMatchObject({ speakAsReplyArrives: !checked, vadPause: 2 });
    expect(box.checked).toBe(!checked);
  });

  it.each([
    { stored: {}, value: "10", values: ["0", "5", "10", "15", "20", "30", "50", "100"] },
    { stored: { reviewDailyNew: 7 }, value: "7", values: ["0", "5", "7", "10", "15", "20", "30", "50", "100"] },
  ])("the daily limit of new review cards for $stored shows $value", ({ stored, value, values }) => {
    const { view, settings } = dialog({ stored });
    const select = view.getByLabelText("New review cards a day") as HTMLSelectElement;
    expect([select.value, [...select.options].map((option) => option.value)]).toEqual([value, values]);
    act(() => void fireEvent.change(select, { target: { value: "0" } }));
    expect(settings.getState().reviewDailyNew).toBe(0);
  });

  it("moving the slider sets the pause to the number", () => {
    const { view, settings, byId } = dialog();
    act(() => void fireEvent.change(view.getByLabelText("Hands-free pause"), { target: { value: "1.7000000000000002" } }));
    expect(settings.getState().vadPause).toBe(1.7);
    expect(byId("settings-pause-hint").textContent).toBe("1.7s silence ends a turn");
  });
});

describe("settings dialog, Data section", () => {
  const buttons = (container: HTMLElement) =>
    [...container.querySelectorAll<HTMLButtonElement>("#settings-data ~ * button, [aria-labelledby=settings-data] button")].map(
      (button) => button.textContent,
    );

  it.each([
    { partner: "local", size: "~1.6 GB", conversationModel: true },
    { partner: "online", size: "~450 MB", conversationModel: false },
  ] as const)("with the partner $partner the models weigh $size", async ({ partner, size, conversationModel }) => {
    const { view, models } = dialog({ stored: { partner } });
    expect(buttons(view.container)).toEqual(["Delete conversations & favorites", `Delete models (${size})`, "Download models now"]);
    fireEvent.click(view.getByRole("button", { name: `Delete models (${size})` }));
    expect(view.getByText(`Delete the downloaded models (${size})? They re-download when next needed.`)).toBeTruthy();
    fireEvent.click(view.getByRole("button", { name: "Cancel" }));
    await act(async () => void fireEvent.click(view.getByRole("button", { name: "Download models now" })));
    expect(models.download.mock.calls).toEqual([[conversationModel]]);
  });

  it("says Nothing to delete. at once when there is nothing, without asking", () => {
    const { view, onClearUserData } = dialog({ userData: false });
    fireEvent.click(view.getByRole("button", { name: "Delete conversations & favorites" }));
    expect(view.container.querySelector("#data-confirm")).toBeNull();
    expect(view.container.querySelector("#data-status")!.textContent).toBe("Nothing to delete.");
    expect(onClearUserData).not.toHaveBeenCalled();
  });

  it("asks before deleting conversations and favorites, then reports it; the focus follows the question", () => {
    const { view, onClearUserData } = dialog();
    const ask = view.getByRole("button", { name: "Delete conversations & favorites" });
    fireEvent.click(ask);
    const row = view.container.querySelector<HTMLElement>("#data-confirm")!;
    expect(row.textContent).toContain("Delete all conversations & favorites? (keeps settings + models)");
    expect(document.activeElement).toBe(within(row).getByRole("button", { name: "Cancel" }));
    fireEvent.click(within(row).getByRole("button", { name: "Cancel" }));
    expect(document.activeElement).toBe(view.getByRole("button", { name: "Delete conversations & favorites" }));
    expect(onClearUserData).not.toHaveBeenCalled();

    fireEvent.click(view.getByRole("button", { name: "Delete conversations & favorites" }));
    fireEvent.click(view.getByRole("button", { name: "Delete" }));
    expect(onClearUserData).toHaveBeenCalledTimes(1);
    const status = view.container.querySelector("#data-status")!;
    expect([status.textContent, status.className]).toEqual(["Conversations and favorites removed.", "hint"]);
  });

  it.each([
    { name: "succeeds", clear: async () => null, status: "Models removed.", className: "hint", resets: 1 },
    {
      name: "fails",
      clear: async () => Promise.reject("busy"),
      status: "Couldn't remove models. Try again.",
      className: "hint required",
      resets: 0,
    },
  ])("deleting the models $name", async ({ clear, status, className, resets }) => {
    const { view, player } = dialog({ clear });
    fireEvent.click(view.getByRole("button", { name: "Delete models (~1.6 GB)" }));
    await act(async () => void fireEvent.click(view.getByRole("button", { name: "Delete" })));
    const line = view.container.querySelector("#model-status")!;
    expect([line.textContent, line.className]).toEqual([status, className]);
    expect(player.resetVoice).toHaveBeenCalledTimes(resets);
    expect(view.container.querySelector("#data-confirm")).toBeNull();
  });

  it.each([
    { error: "Could not resolve host", status: "Couldn't download models. Check your connection.", className: "hint required" },
    { error: "download already in progress", status: null, className: null },
  ])("a download failing with $error shows $status", async ({ error, status }) => {
    const { view, player } = dialog({ download: async () => Promise.reject(error) });
    await act(async () => void fireEvent.click(view.getByRole("button", { name: "Download models now" })));
    expect(view.container.querySelector("#model-status")?.textContent ?? null).toBe(status);
    expect(player.resetVoice).not.toHaveBeenCalled();
    expect(view.getByRole("button", { name: "Download models now" })).toBeTruthy();
  });

  it("reads Downloading… and stays disabled while busy; once installed, pressing again does nothing", async () => {
    const call = deferred<null>();
    const { view, models, player, downloadRunning } = dialog({ download: () => call.promise });
    const button = () => view.container.querySelector<HTMLButtonElement>("#data-download")!;
    // Another download's progress.
    act(() => downloadRunning.set(true));
    expect([button().textContent, button().disabled]).toEqual(["Downloading…", true]);
    act(() => downloadRunning.set(false));
    expect([button().textContent, button().disabled]).toEqual(["Download models now", false]);
    // This dialog's own.
    fireEvent.click(button());
    expect([button().textContent, button().disabled]).toEqual(["Downloading…", true]);
    await act(async () => call.resolve(null));
    expect(view.container.querySelector("#model-status")!.textContent).toBe("Models installed.");
    expect(player.resetVoice).toHaveBeenCalledTimes(1);
    await act(async () => void fireEvent.click(button()));
    expect(models.download).toHaveBeenCalledTimes(1);
  });

  it("shows the data status above the model status", async () => {
    const { view } = dialog({ userData: false, download: async () => Promise.reject("offline") });
    fireEvent.click(view.getByRole("button", { name: "Delete conversations & favorites" }));
    await act(async () => void fireEvent.click(view.getByRole("button", { name: "Download models now" })));
    const lines = [...view.container.querySelectorAll(".data-statuses > *")].map((line) => line.textContent);
    expect(lines).toEqual(["Nothing to delete.", "Couldn't download models. Check your connection."]);
  });
});

describe("settings dialog, Data section colours", () => {
  it("draws the question about the learner's data as a warning, the one about the models plainly", () => {
    const { view } = dialog();
    fireEvent.click(view.getByRole("button", { name: "Delete conversations & favorites" }));
    const classes = () => [
      view.container.querySelector("#data-confirm-text")!.className,
      view.container.querySelector("#data-confirm-delete")!.className,
    ];
    expect(classes()).toEqual(["danger-text", "secondary-btn danger"]);
    fireEvent.click(view.getByRole("button", { name: "Cancel" }));
    fireEvent.click(view.getByRole("button", { name: "Delete models (~1.6 GB)" }));
    expect(classes()).toEqual(["", "secondary-btn"]);
    // The three buttons: both deletions in the error colour.
    fireEvent.click(view.getByRole("button", { name: "Cancel" }));
    expect(["#data-delete-data", "#data-delete-models", "#data-download"].map((id) => view.container.querySelector(id)!.className)).toEqual(
      ["secondary-btn danger", "secondary-btn danger", "secondary-btn"],
    );
  });
});
