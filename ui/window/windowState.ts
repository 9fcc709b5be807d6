// The window's own state: the composer text, which dialogs are open and the welcome
// flag. Plain state with the dialog rules, so the engine's callbacks (made before any
// component exists) and the components share one place.
import { StateCell } from "../core/observable";
import type { KeyValueStore } from "../core/stores";

export const WELCOME_KEY = "quelvio.welcome.seen";

/** The settings and sign-in dialogs share one slot. */
export type SlotDialog = "none" | "settings" | "signin";

export interface WindowView {
  input: string;
  dialog: SlotDialog;
  savedOpen: boolean;
  progressOpen: boolean;
  reviewOpen: boolean;
  welcomeSeen: boolean;
  /**
   * Non-zero while the sign-in dialog is open because a turn found no access token;
   * it grows with each such request so the token field takes the focus again.
   */
  tokenRequest: number;
}

export class WindowState extends StateCell<WindowView> {
  readonly #kv: KeyValueStore;

  constructor(kv: KeyValueStore) {
    super({
      input: "",
      dialog: "none",
      savedOpen: false,
      progressOpen: false,
      reviewOpen: false,
      welcomeSeen: kv.get(WELCOME_KEY) === "1",
      tokenRequest: 0,
    });
    this.#kv = kv;
  }

  #patch(change: Partial<WindowView>): void {
    this.update((view) => ({ ...view, ...change }));
  }

  setInput = (input: string): void => this.#patch({ input });
  clearInput = (): void => this.#patch({ input: "" });

  /** Text recognised by push-to-talk is added to what is typed, never sent. */
  appendInput = (text: string): void => this.update((view) => ({ ...view, input: view.input === "" ? text : `${view.input} ${text}` }));

  /** A top-bar button: closes its dialog when open, otherwise replaces what is open. */
  toggleDialog = (dialog: Exclude<SlotDialog, "none">): void =>
    this.update((view) => ({ ...view, dialog: view.dialog === dialog ? "none" : dialog, tokenRequest: 0 }));

  openDialog = (dialog: Exclude<SlotDialog, "none">): void => this.#patch({ dialog, tokenRequest: 0 });
  closeDialog = (): void => this.#patch({ dialog: "none", tokenRequest: 0 });

  /** The engine found no access token: the sign-in dialog opens whatever is open. */
  needToken = (): void => this.update((view) => ({ ...view, dialog: "signin", tokenRequest: view.tokenRequest + 1 }));

  setSavedOpen = (savedOpen: boolean): void => this.#patch({ savedOpen });
  setProgressOpen = (progressOpen: boolean): void => this.#patch({ progressOpen });
  setReviewOpen = (reviewOpen: boolean): void => this.#patch({ reviewOpen });

  markWelcomeSeen = (): void => {
    if (this.getState().welcomeSeen) return;
    try {
      this.#kv.set(WELCOME_KEY, "1");
    } catch {
      // Remembered for this run even when the storage refuses it.
    }
    this.#patch({ welcomeSeen: true });
  };
}
