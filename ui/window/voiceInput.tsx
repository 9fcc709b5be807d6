// Speaking instead of typing, put together for the main window: the two voice
// controllers, the download progress, and the components for the window's slots.

import type { ReactNode } from "react";
import type { Bridge } from "../core/bridge";
import { DownloadProgressStore } from "../speech/downloadProgress";
import { HandsFreeLoop, type SendTurn } from "../speech/handsFreeLoop";
import { PushToTalk } from "../speech/pushToTalk";
import type { Recorder } from "../speech/voiceRecorder";
import { DownloadBar } from "./DownloadBar";
import { useStore, type Observable } from "./useStore";
import { VoiceButtons, VoiceErrorLine } from "./VoiceButtons";

export interface VoiceInputDeps {
  invoke: Bridge["invoke"];
  listen: Bridge["listen"];
  /** Receives each text recognised by push-to-talk (added to the composer, never sent). */
  onText: (text: string) => void;
  /** The engine's send, awaited by hands-free mode. */
  send: SendTurn;
  /** The pause setting at creation; the buttons keep it current afterwards. */
  vadPause: number | undefined;
  createRecorder?: () => Recorder;
}

export interface VoiceInput {
  pushToTalk: PushToTalk;
  handsFree: HandsFreeLoop;
  downloads: DownloadProgressStore;
}

export function createVoiceInput(deps: VoiceInputDeps): VoiceInput {
  const speech = { invoke: deps.invoke, createRecorder: deps.createRecorder };
  return {
    pushToTalk: new PushToTalk(deps.onText, speech),
    handsFree: new HandsFreeLoop(deps.send, deps.vadPause, speech),
    downloads: new DownloadProgressStore(deps.listen),
  };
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
