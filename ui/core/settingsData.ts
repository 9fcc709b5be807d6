// The settings dialog's Data section: deleting the learner's conversations and saved
// corrections, deleting the downloaded models and fetching them ahead of need. One
// section per opening of the dialog, so its confirmation and status lines start afresh.

import { StateCell } from "./observable";

export const MODEL_SIZE_WITH_PARTNER = "~1.6 GB";
export const MODEL_SIZE_SPEECH_ONLY = "~450 MB";

export const DATA_TEXTS = {
  title: "Data",
  deleteData: "Delete conversations & favorites",
  deleteModels: (size: string) => `Delete models (${size})`,
  download: "Download models now",
  downloading: "Downloading…",
  confirmData: "Delete all conversations & favorites? (keeps settings + models)",
  confirmModels: (size: string) => `Delete the downloaded models (${size})? They re-download when next needed.`,
  confirmDelete: "Delete",
  cancel: "Cancel",
  nothingToDelete: "Nothing to delete.",
  dataRemoved: "Conversations and favorites removed.",
  modelsInstalled: "Models installed.",
  modelsRemoved: "Models removed.",
  downloadFailed: "Couldn't download models. Check your connection.",
  /** The native text names the model and the space: "not enough disk space for the voice model (381 MB needed, 12 MB free)". */
  downloadNoSpace: (reason: string) => `Couldn't download models: ${reason}. Free some space and try again.`,
  removeFailed: "Couldn't remove models. Try again.",
} as const;

/** A native error text the page looks into: another transfer holds the download guard. */
export const DOWNLOAD_RUNNING_ERROR = "download already in progress";
/** The native text of a transfer that "Delete models" stopped: that deletion says what happened. */
export const DOWNLOAD_STOPPED_ERROR = "the download was stopped";
/** A native error text the page looks into and shows: a model does not fit on the disk. */
export const DISK_SPACE_ERROR = "not enough disk space";

export type Confirmation = "none" | "data" | "models";

export interface DataState {
  confirmation: Confirmation;
  /** Set for the length of this dialog's own download_models call. */
  ownDownload: boolean;
  /** Set while clear_models runs, so a second press of Delete does not call it again. */
  removing: boolean;
  dataStatus: string;
  modelStatus: string;
}

export interface DataSectionDeps {
  hasUserData(): boolean;
  /** Deletes conversations and saved corrections; "Nothing to delete." or null. */
  clearUserData(): string | null;
  /** download_models; `conversationModel` asks for the partner's model too. */
  downloadModels(conversationModel: boolean): Promise<unknown>;
  clearModels(): Promise<unknown>;
  /** The speech player's resetVoice: the voice is prepared again before the next speech. */
  resetVoice(): void;
  /** True while the conversation partner runs on this computer (its model is one of the models). */
  partnerOnThisComputer(): boolean;
  /** True while a model download reports progress (this dialog's or any other). */
  downloadRunning(): boolean;
}

/** The size the Data texts give for the models, with or without the conversation model. */
export const modelSize = (partnerOnThisComputer: boolean): string =>
  partnerOnThisComputer ? MODEL_SIZE_WITH_PARTNER : MODEL_SIZE_SPEECH_ONLY;

/** A status line drawn in the error colour. */
export const isFailureStatus = (status: string): boolean => status.includes("Couldn't");

const errorText = (error: unknown): string => (typeof error === "string" ? error : error instanceof Error ? error.message : String(error));

export class DataSection extends StateCell<DataState> {
  readonly #deps: DataSectionDeps;

  constructor(deps: DataSectionDeps) {
    super({ confirmation: "none", ownDownload: false, removing: false, dataStatus: "", modelStatus: "" });
    this.#deps = deps;
  }

  #patch(change: Partial<DataState>): void {
    this.update((state) => ({ ...state, ...change }));
  }

  /** Busy: this dialog's download runs, or any model download reports progress. */
  busy(downloadRunning = this.#deps.downloadRunning()): boolean {
    return this.getState().ownDownload || downloadRunning;
  }

  deleteData = (): void => {
    if (this.getState().confirmation !== "none") return;
    if (!this.#deps.hasUserData()) this.#patch({ dataStatus: DATA_TEXTS.nothingToDelete });
    else this.#patch({ dataStatus: "", confirmation: "data" });
  };

  deleteModels = (): void => {
    if (this.getState().confirmation !== "none") return;
    this.#patch({ confirmation: "models" });
  };

  cancel = (): void => {
    if (this.getState().removing) return;
    this.#patch({ confirmation: "none" });
  };

  /** "Delete" of the confirmation row. */
  confirm = async (): Promise<void> => {
    const { confirmation, removing } = this.getState();
    if (confirmation === "data") {
      const answer = this.#deps.clearUserData();
      this.#patch({ confirmation: "none", dataStatus: answer ?? DATA_TEXTS.dataRemoved });
    } else if (confirmation === "models" && !removing) {
      this.#patch({ removing: true });
      let modelStatus: string;
      try {
        await this.#deps.clearModels();
        this.#resetVoice();
        modelStatus = DATA_TEXTS.modelsRemoved;
      } catch {
        modelStatus = DATA_TEXTS.removeFailed;
      }
      this.#patch({ confirmation: "none", removing: false, modelStatus });
    }
  };

  download = async (): Promise<void> => {
    if (this.busy() || this.getState().modelStatus === DATA_TEXTS.modelsInstalled) return;
    this.#patch({ ownDownload: true });
    try {
      await this.#deps.downloadModels(this.#deps.partnerOnThisComputer());
      this.#resetVoice();
      this.#patch({ modelStatus: DATA_TEXTS.modelsInstalled });
    } catch (error) {
      // Another transfer runs: its progress keeps the button disabled, nothing to say.
      const text = errorText(error);
      if (text.startsWith(DISK_SPACE_ERROR)) this.#patch({ modelStatus: DATA_TEXTS.downloadNoSpace(text) });
      else if (!text.includes(DOWNLOAD_RUNNING_ERROR) && !text.includes(DOWNLOAD_STOPPED_ERROR))
        this.#patch({ modelStatus: DATA_TEXTS.downloadFailed });
    } finally {
      this.#patch({ ownDownload: false });
    }
  };

  #resetVoice(): void {
    try {
      this.#deps.resetVoice();
    } catch {
      // Speech output is best effort.
    }
  }
}
