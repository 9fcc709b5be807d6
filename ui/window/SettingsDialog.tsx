// The settings dialog's contents: the Practice section (voice, partner difficulty and
// accent, hands-free pause, speaking replies as they arrive, where the partner runs)
// and the Data section. Each edits
// the settings record through `change`; the Data section's rules are DataSection's.

import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { partnerChoice, serviceHost, type PartnerChoice } from "../core/partner";
import { SERVICE_ADDRESS_TEXTS, addressChange, builtInIsPlaceholder, onlineIsSetUp, onlineOrigin } from "../core/serviceAddress";
import { DEFAULT_DAILY_NEW } from "../core/reviewDeck";
import { DEFAULT_VAD_PAUSE, MAX_VAD_PAUSE, MIN_VAD_PAUSE, type Accent, type Difficulty, type Settings } from "../core/settings";
import { DATA_TEXTS, DataSection, isFailureStatus, modelSize, type Confirmation } from "../core/settingsData";
import { VoiceField, type VoicePlayer } from "./SettingsDialogVoice";
import { useStore, type Observable } from "./useStore";
import "./settings.css";

export interface ModelCommands {
  /** download_models; `conversationModel` asks for the partner's model too. */
  download(conversationModel: boolean): Promise<unknown>;
  /** clear_models. */
  clear(): Promise<unknown>;
}

export interface SettingsDialogProps {
  settings: Observable<Settings>;
  change: (patch: Partial<Settings>) => void;
  /** The online practice service's built-in origin (the native app_config's serviceUrl). */
  builtInUrl: string;
  player: VoicePlayer;
  /** Whether a model download reports progress (the window's download bar shows). */
  downloadRunning: Observable<boolean>;
  hasUserData: () => boolean;
  /** Deletes conversations and saved corrections; "Nothing to delete." or nothing. */
  onClearUserData: () => string | null | void;
  models: ModelCommands;
}

const DIFFICULTY_OPTIONS: ReadonlyArray<[Difficulty, string]> = [
  ["easy", "Easy — simple words, patient"],
  ["normal", "Normal"],
  ["hard", "Hard — native pace, challenging"],
];

const ACCENT_OPTIONS: ReadonlyArray<[Accent, string]> = [
  ["any", "Any"],
  ["american", "American"],
  ["british", "British"],
];

export const SPEAK_AS_REPLY_ARRIVES = "Speak as the reply arrives";

/** The daily limits of new review cards offered; a stored other value (0–100) is offered too. */
const DAILY_NEW_CHOICES: readonly number[] = [0, 5, 10, 15, 20, 30, 50, 100];

/** The pause hint: the value with exactly one decimal. */
export const pauseHint = (seconds: number): string => `${seconds.toFixed(1)}s silence ends a turn`;

export function SettingsDialog(props: SettingsDialogProps) {
  return (
    <>
      <section className="settings-section" aria-labelledby="settings-practice">
        <h3 className="section-title" id="settings-practice">
          Practice
        </h3>
        <VoiceField player={props.player} />
        <PracticeFields settings={props.settings} change={props.change} />
        <PartnerField settings={props.settings} change={props.change} builtInUrl={props.builtInUrl} />
      </section>
      <DataFields {...props} />
    </>
  );
}

function PracticeFields({ settings, change }: Pick<SettingsDialogProps, "settings" | "change">) {
  const current = useStore(settings);
  const pause = current.vadPause ?? DEFAULT_VAD_PAUSE;
  const dailyNew = current.reviewDailyNew ?? DEFAULT_DAILY_NEW;
  return (
    <>
      <SelectField
        id="settings-difficulty"
        label="Partner difficulty"
        value={current.difficulty ?? "normal"}
        options={DIFFICULTY_OPTIONS}
        onChange={(value) => change({ difficulty: value as Difficulty })}
      />
      <SelectField
        id="settings-accent"
        label="Partner accent"
        value={current.accent ?? "any"}
        options={ACCENT_OPTIONS}
        onChange={(value) => change({ accent: value as Accent })}
      />
      <div className="settings-field">
        <label htmlFor="settings-pause">Hands-free pause</label>
        <input
          id="settings-pause"
          className="half"
          type="range"
          min={MIN_VAD_PAUSE}
          max={MAX_VAD_PAUSE}
          step={0.1}
          value={pause}
          aria-describedby="settings-pause-hint"
          // One decimal: the slider's steps, without the float noise of 0.6 + n × 0.1.
          onChange={(event) => change({ vadPause: Math.round(Number(event.target.value) * 10) / 10 })}
        />
        <div className="hint" id="settings-pause-hint">
          {pauseHint(pause)}
        </div>
      </div>
      <div className="settings-field">
        <label className="settings-check">
          <input
            type="checkbox"
            id="settings-speak-as-arrives"
            checked={current.speakAsReplyArrives === true}
            onChange={(event) => change({ speakAsReplyArrives: event.target.checked })}
          />
          {SPEAK_AS_REPLY_ARRIVES}
        </label>
      </div>
      <SelectField
        id="settings-review-daily"
        label="New review cards a day"
        value={String(dailyNew)}
        options={[...new Set([...DAILY_NEW_CHOICES, dailyNew])]
          .sort((a, b) => a - b)
          .map((count) => [String(count), count === 0 ? "None" : String(count)] as const)}
        onChange={(value) => change({ reviewDailyNew: Number(value) })}
      />
    </>
  );
}

/** A labelled drop-down list of (value, label) choices. */
function SelectField(props: {
  id: string;
  label: string;
  value: string;
  options: readonly (readonly [string, string])[];
  onChange: (value: string) => void;
}) {
  return (
    <div className="settings-field">
      <label htmlFor={props.id}>{props.label}</label>
      <select id={props.id} className="half" value={props.value} onChange={(event) => props.onChange(event.target.value)}>
        {props.options.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </div>
  );
}

function PartnerField({ settings, change, builtInUrl }: Pick<SettingsDialogProps, "settings" | "change" | "builtInUrl">) {
  const current = useStore(settings);
  const choice = partnerChoice(current, builtInUrl);
  // While the built-in origin is a placeholder, the online choice says so until the
  // learner gives an address of their own.
  const setUp = onlineIsSetUp(builtInUrl, current);
  const onChange = (event: ChangeEvent<HTMLSelectElement>) => change({ partner: event.target.value as PartnerChoice });
  return (
    <div className="settings-field">
      <label htmlFor="settings-partner">Conversation partner</label>
      <select id="settings-partner" className="half" value={choice} onChange={onChange}>
        <option value="local">On this computer (private)</option>
        <option value="online">{setUp ? serviceHost(onlineOrigin(builtInUrl, current)) : SERVICE_ADDRESS_TEXTS.notSetUp}</option>
      </select>
      <div className="hint" id="settings-partner-hint">
        {choice === "local"
          ? "Runs here, offline once its model (about 1.1 GB) is downloaded; nothing you say leaves this computer."
          : setUp
            ? "Runs online; sending needs a sign-in."
            : SERVICE_ADDRESS_TEXTS.needed}
      </div>
      {builtInIsPlaceholder(builtInUrl) && choice === "online" ? (
        <ServiceAddressField saved={current.serviceAddress} change={change} builtInUrl={builtInUrl} />
      ) : null}
    </div>
  );
}

/** The learner's own online address, used once it checks out (Enter or the button). */
function ServiceAddressField({
  saved,
  change,
  builtInUrl,
}: {
  saved: string | undefined;
  change: SettingsDialogProps["change"];
  builtInUrl: string;
}) {
  const [typed, setTyped] = useState(saved ?? "");
  const [status, setStatus] = useState<{ problem: boolean; text: string } | null>(null);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const result = addressChange(builtInUrl, typed);
    if (!result.ok) {
      setStatus({ problem: true, text: result.problem });
      return;
    }
    change(result.patch);
    setTyped(result.patch.serviceAddress ?? "");
    setStatus({
      problem: false,
      text: result.patch.serviceAddress
        ? SERVICE_ADDRESS_TEXTS.saved(serviceHost(result.patch.serviceAddress))
        : SERVICE_ADDRESS_TEXTS.removed,
    });
  };
  return (
    <form className="settings-address" onSubmit={submit}>
      <label htmlFor="settings-service-address">{SERVICE_ADDRESS_TEXTS.label}</label>
      <div className="settings-row">
        <input
          id="settings-service-address"
          type="url"
          inputMode="url"
          spellCheck={false}
          autoComplete="off"
          placeholder={SERVICE_ADDRESS_TEXTS.placeholder}
          value={typed}
          aria-describedby="settings-service-address-status"
          onChange={(event) => setTyped(event.target.value)}
        />
        <button type="submit" className="secondary-btn" id="settings-service-address-save">
          {SERVICE_ADDRESS_TEXTS.save}
        </button>
      </div>
      <div className={status?.problem ? "hint required" : "hint"} id="settings-service-address-status" role="status">
        {status?.text ?? ""}
      </div>
    </form>
  );
}

function DataFields({ settings, builtInUrl, player, downloadRunning, hasUserData, onClearUserData, models }: SettingsDialogProps) {
  const current = useStore(settings);
  const running = useStore(downloadRunning);
  const onThisComputer = partnerChoice(current, builtInUrl) === "local";
  // One section per opening: the dialog's content is mounted afresh each time.
  const [data] = useState(
    () =>
      new DataSection({
        hasUserData,
        clearUserData: () => onClearUserData() ?? null,
        downloadModels: (conversationModel) => models.download(conversationModel),
        clearModels: () => models.clear(),
        resetVoice: () => player.resetVoice(),
        partnerOnThisComputer: () => partnerChoice(settings.getState(), builtInUrl) === "local",
        downloadRunning: () => downloadRunning.getState(),
      }),
  );
  const state = useStore(data);
  const busy = data.busy(running);
  const size = modelSize(onThisComputer);
  const focus = useConfirmationFocus(state.confirmation);

  return (
    <section className="settings-section" aria-labelledby="settings-data">
      <h3 className="section-title" id="settings-data">
        {DATA_TEXTS.title}
      </h3>
      {state.confirmation === "none" ? (
        <div className="data-buttons">
          <button type="button" className="secondary-btn danger" id="data-delete-data" ref={focus.data} onClick={data.deleteData}>
            {DATA_TEXTS.deleteData}
          </button>
          <button type="button" className="secondary-btn danger" id="data-delete-models" ref={focus.models} onClick={data.deleteModels}>
            {DATA_TEXTS.deleteModels(size)}
          </button>
          <button type="button" className="secondary-btn" id="data-download" disabled={busy} onClick={() => void data.download()}>
            {busy ? DATA_TEXTS.downloading : DATA_TEXTS.download}
          </button>
        </div>
      ) : (
        <div className="data-confirm" id="data-confirm" role="group" aria-labelledby="data-confirm-text">
          <span className={state.confirmation === "data" ? "danger-text" : undefined} id="data-confirm-text">
            {state.confirmation === "data" ? DATA_TEXTS.confirmData : DATA_TEXTS.confirmModels(size)}
          </span>
          <button
            type="button"
            // Asking to delete the learner's own data is the one drawn as a warning.
            className={state.confirmation === "data" ? "secondary-btn danger" : "secondary-btn"}
            id="data-confirm-delete"
            disabled={state.removing}
            onClick={() => void data.confirm()}
          >
            {DATA_TEXTS.confirmDelete}
          </button>
          <button
            type="button"
            className="secondary-btn"
            id="data-confirm-cancel"
            ref={focus.cancel}
            disabled={state.removing}
            onClick={data.cancel}
          >
            {DATA_TEXTS.cancel}
          </button>
        </div>
      )}
      <div className="data-statuses" role="status">
        {state.dataStatus !== "" ? <StatusLine id="data-status" text={state.dataStatus} /> : null}
        {state.modelStatus !== "" ? <StatusLine id="model-status" text={state.modelStatus} /> : null}
      </div>
    </section>
  );
}

function StatusLine({ id, text }: { id: string; text: string }) {
  return (
    <div className={isFailureStatus(text) ? "hint required" : "hint"} id={id}>
      {text}
    </div>
  );
}

/**
 * The pressed button gives way to the confirmation row, so the focus goes to its
 * "Cancel"; when the row ends, back to the button that asked.
 */
function useConfirmationFocus(confirmation: Confirmation) {
  const data = useRef<HTMLButtonElement>(null);
  const models = useRef<HTMLButtonElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const asked = useRef<Confirmation>("none");
  useEffect(() => {
    if (confirmation !== "none") {
      asked.current = confirmation;
      cancel.current?.focus();
    } else if (asked.current !== "none") {
      (asked.current === "data" ? data : models).current?.focus();
      asked.current = "none";
    }
  }, [confirmation]);
  return { data, models, cancel };
}
