import { describe, expect, it, vi } from "vitest";
import { DATA_TEXTS, DataSection, isFailureStatus, modelSize, type DataSectionDeps } from "./settingsData";
import { deferred } from "./testing/deferred";

function section(overrides: Partial<DataSectionDeps> = {}) {
  const deps = {
    hasUserData: vi.fn(() => true),
    clearUserData: vi.fn((): string | null => null),
    downloadModels: vi.fn(async (_conversationModel: boolean) => null),
    clearModels: vi.fn(async () => null),
    resetVoice: vi.fn(),
    partnerOnThisComputer: vi.fn(() => true),
    downloadRunning: vi.fn(() => false),
    ...overrides,
  };
  return { data: new DataSection(deps), deps };
}

const shown = (data: DataSection) => {
  const { confirmation, dataStatus, modelStatus } = data.getState();
  return { confirmation, dataStatus, modelStatus };
};

describe("Data section: conversations and favorites", () => {
  it("with nothing stored says so at once, without asking", () => {
    const { data, deps } = section({ hasUserData: vi.fn(() => false) });
    data.deleteData();
    expect(shown(data)).toEqual({ confirmation: "none", dataStatus: "Nothing to delete.", modelStatus: "" });
    expect(deps.clearUserData).not.toHaveBeenCalled();
  });

  it.each([
    { name: "deletes after Delete", answer: null, status: "Conversations and favorites removed." },
    { name: "shows the answer when it found nothing after all", answer: "Nothing to delete.", status: "Nothing to delete." },
  ])("asks first, then $name", async ({ answer, status }) => {
    const { data, deps } = section({ clearUserData: vi.fn(() => answer) });
    data.deleteData();
    expect(shown(data)).toEqual({ confirmation: "data", dataStatus: "", modelStatus: "" });
    await data.confirm();
    expect(deps.clearUserData).toHaveBeenCalledTimes(1);
    expect(shown(data)).toEqual({ confirmation: "none", dataStatus: status, modelStatus: "" });
  });

  it("empties an earlier status when asking again, and Cancel deletes nothing", () => {
    let has = false;
    const { data, deps } = section({ hasUserData: () => has });
    data.deleteData();
    has = true;
    data.deleteData();
    expect(shown(data)).toEqual({ confirmation: "data", dataStatus: "", modelStatus: "" });
    data.cancel();
    expect(shown(data).confirmation).toBe("none");
    expect(deps.clearUserData).not.toHaveBeenCalled();
  });
});

describe("Data section: models", () => {
  it.each([
    { name: "removed", clear: async () => null, status: "Models removed.", resets: 1 },
    {
      name: "not removed",
      clear: async () => Promise.reject("Permission denied"),
      status: "Couldn't remove models. Try again.",
      resets: 0,
    },
  ])("deleting: $name", async ({ clear, status, resets }) => {
    const call = deferred<void>();
    const { data, deps } = section({ clearModels: vi.fn(async () => (await call.promise, clear())) });
    data.deleteModels();
    expect(shown(data).confirmation).toBe("models");
    const first = data.confirm();
    // The confirmation stays until the call has returned; a second Delete calls nothing more.
    void data.confirm();
    data.cancel();
    expect(shown(data)).toEqual({ confirmation: "models", dataStatus: "", modelStatus: "" });
    call.resolve();
    await first;
    expect(deps.clearModels).toHaveBeenCalledTimes(1);
    expect(deps.resetVoice).toHaveBeenCalledTimes(resets);
    expect(shown(data)).toEqual({ confirmation: "none", dataStatus: "", modelStatus: status });
    expect(isFailureStatus(status)).toBe(resets === 0);
  });

  it.each([
    { partner: true, conversationModel: true },
    { partner: false, conversationModel: false },
  ])(
    "downloads with conversationModel $conversationModel when the partner on this computer is $partner",
    async ({ partner, conversationModel }) => {
      const call = deferred<null>();
      const download = vi.fn((_conversationModel: boolean) => call.promise);
      const { data, deps } = section({ downloadModels: download, partnerOnThisComputer: () => partner });
      const done = data.download();
      expect(data.getState().ownDownload).toBe(true);
      expect(data.busy()).toBe(true);
      void data.download();
      call.resolve(null);
      await done;
      expect(download.mock.calls).toEqual([[conversationModel]]);
      expect(deps.resetVoice).toHaveBeenCalledTimes(1);
      expect(shown(data).modelStatus).toBe("Models installed.");
      expect(data.getState().ownDownload).toBe(false);
      // Installed: pressing again does nothing until the dialog opens afresh.
      await data.download();
      expect(download).toHaveBeenCalledTimes(1);
    },
  );

  it.each([
    { error: "download already in progress", status: "" },
    { error: "the voice model: download already in progress", status: "" },
    // Stopped by "Delete models": that deletion's own status stands.
    { error: "the download was stopped", status: "" },
    { error: "Could not resolve host: huggingface.co", status: "Couldn't download models. Check your connection." },
    { error: "command not found", status: "Couldn't download models. Check your connection." },
    {
      error: "not enough disk space for the voice model (381 MB needed, 12 MB free)",
      status:
        "Couldn't download models: not enough disk space for the voice model (381 MB needed, 12 MB free). Free some space and try again.",
    },
  ])("a download failing with $error shows $status", async ({ error, status }) => {
    const { data, deps } = section({ downloadModels: vi.fn(async () => Promise.reject(error)) });
    await data.download();
    expect(shown(data).modelStatus).toBe(status);
    expect(data.getState().ownDownload).toBe(false);
    expect(deps.resetVoice).not.toHaveBeenCalled();
  });

  it("does not start while another download reports progress", async () => {
    const { data, deps } = section({ downloadRunning: () => true });
    expect(data.busy()).toBe(true);
    await data.download();
    expect(deps.downloadModels).not.toHaveBeenCalled();
  });

  it("gives the models' size with and without the conversation model", () => {
    expect([modelSize(true), modelSize(false)]).toEqual(["~1.6 GB", "~450 MB"]);
    expect(DATA_TEXTS.deleteModels(modelSize(false))).toBe("Delete models (~450 MB)");
    expect(DATA_TEXTS.confirmModels(modelSize(true))).toBe("Delete the downloaded models (~1.6 GB)? They re-download when next needed.");
  });
});
