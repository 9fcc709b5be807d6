// The settings dialog's "Voice" field over the speech player.

import type { ChangeEvent } from "react";
import type { SpeechPlayer } from "../speech/speechPlayer";
import { VOICE_GROUPS, catalogueVoice, unlistedVoiceLabel, voiceLabel } from "../speech/voices";
import { useStore } from "./useStore";

/** What the settings dialog uses of the speech player. */
export type VoicePlayer = Pick<SpeechPlayer, "getState" | "subscribe" | "supported" | "voices" | "setVoice" | "preview" | "resetVoice">;

export const PREVIEW_TEXTS = { label: "Preview", preparing: "Preparing…" } as const;

export function VoiceField({ player }: { player: VoicePlayer }) {
  const { phase, voice } = useStore(player);
  if (!player.supported) return null;
  const onChange = (event: ChangeEvent<HTMLSelectElement>) => player.setVoice(Number(event.target.value));
  const preview = () => {
    try {
      void player.preview().catch(() => {});
    } catch {
      // Speech output is best effort.
    }
  };
  return (
    <div className="settings-field">
      <label htmlFor="settings-voice">Voice</label>
      <div className="settings-row">
        <select id="settings-voice" value={String(voice)} onChange={onChange}>
          {/* A stored voice the list lacks is shown as itself, never as the first entry's name. */}
          {catalogueVoice(voice) ? null : <option value={String(voice)}>{unlistedVoiceLabel(voice)}</option>}
          {VOICE_GROUPS.map((group) => (
            <optgroup key={group.accent} label={group.title}>
              {player.voices
                .filter((entry) => entry.accent === group.accent)
                .map((entry) => (
                  <option key={entry.sid} value={String(entry.sid)}>
                    {voiceLabel(entry)}
                  </option>
                ))}
            </optgroup>
          ))}
        </select>
        <button type="button" className="secondary-btn" id="settings-preview" onClick={preview}>
          {phase === "preparing" ? PREVIEW_TEXTS.preparing : PREVIEW_TEXTS.label}
        </button>
      </div>
    </div>
  );
}
