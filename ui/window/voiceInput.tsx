// Speaking instead of typing, put together for the main window's slots: the voice
// buttons and error line over the two voice controllers, and the download bar.

import type { ReactNode } from "react";
import type { DownloadState } from "../speech/downloadProgress";
import type { SendTurn } from "../speech/handsFreeLoop";
import type { PushToTalkState } from "../speech/pushToTalk";
import { DownloadBar } from "./DownloadBar";
import { useStore, type Observable } from "./useStore";
import { VoiceButtons, VoiceErrorLine, type HandsFreeController } from "./VoiceButtons";

export interface VoiceInput {
  pushToTalk: Observable<PushToTalkState> & { toggle(): Promise<void> };
  handsFree: HandsFreeController;
  downloads: Observable<DownloadState>;
}

interface SlotSources {
  /** The conversation engine: `busy` disables the speak button; `send` takes hands-free turns. */
  engine: Observable<{ busy: boolean }> & { send: SendTurn };
  /** The settings record; its `vadPause` is used by the next hands-free recording. */
  settings: Observable<{ vadPause?: number }>;
  /** Stops speech being played. */
  stopSpeech: () => void;
}

function ComposerVoiceButtons({ voice, sources }: { voice: VoiceInput; sources: SlotSources }) {
  const { busy } = useStore(sources.engine);
  const { vadPause } = useStore(sources.settings);
  return (
    <VoiceButtons
      pushToTalk={voice.pushToTalk}
      handsFree={voice.handsFree}
      busy={busy}
      stopSpeech={sources.stopSpeech}
      send={(text) => sources.engine.send(text)}
      vadPause={vadPause}
    />
  );
}

/** The window's download bar, voice buttons and voice error line, each following its own stores. */
export function voiceSlots(
  voice: VoiceInput,
  sources: SlotSources,
): { downloadBar: ReactNode; voiceButtons: ReactNode; voiceError: ReactNode } {
  return {
    downloadBar: <DownloadBar downloads={voice.downloads} />,
    voiceButtons: <ComposerVoiceButtons voice={voice} sources={sources} />,
    voiceError: <VoiceErrorLine pushToTalk={voice.pushToTalk} handsFree={voice.handsFree} />,
  };
}
