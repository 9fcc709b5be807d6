// The settings dialog's contents. Sections are added one below the other; each edits
// the settings record through `change`.

import type { ChangeEvent } from "react";
import { partnerChoice, serviceHost, type PartnerChoice } from "../core/partner";
import type { Settings } from "../core/settings";
import { useStore, type Observable } from "./useStore";
import "./settings.css";

export interface SettingsDialogProps {
  settings: Observable<Settings>;
  change: (patch: Partial<Settings>) => void;
  /** The online practice service's built-in origin (the native app_config's serviceUrl). */
  builtInUrl: string;
}

export function SettingsDialog({ settings, change, builtInUrl }: SettingsDialogProps) {
  return (
    <section className="settings-section" aria-labelledby="settings-practice">
      <h3 className="section-title" id="settings-practice">
        Practice
      </h3>
      <PartnerField settings={settings} change={change} builtInUrl={builtInUrl} />
    </section>
  );
}

function PartnerField({ settings, change, builtInUrl }: SettingsDialogProps) {
  const current = useStore(settings);
  const choice = partnerChoice(current, builtInUrl);
  const onChange = (event: ChangeEvent<HTMLSelectElement>) => change({ partner: event.target.value as PartnerChoice });
  return (
    <div className="settings-field">
      <label htmlFor="settings-partner">Conversation partner</label>
      <select id="settings-partner" className="half" value={choice} onChange={onChange}>
        <option value="local">On this computer (private)</option>
        <option value="online">{serviceHost(builtInUrl)}</option>
      </select>
      <div className="hint" id="settings-partner-hint">
        {choice === "local"
          ? "Runs here, offline once its model (about 1.1 GB) is downloaded; nothing you say leaves this computer."
          : "Runs online; sending needs a sign-in."}
      </div>
    </div>
  );
}
