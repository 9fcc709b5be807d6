import { downloadPercent, downloadText, type DownloadState } from "../speech/downloadProgress";
import { useStore, type Observable } from "./useStore";
import "./voice.css";

/** Under the top bar while a model download reports progress. */
export function DownloadBar({ downloads }: { downloads: Observable<DownloadState> }) {
  const { progress } = useStore(downloads);
  if (!progress) return null;
  const percent = downloadPercent(progress);
  return (
    <div className="download-bar" id="download-bar" role="status">
      <span className="download-text" id="download-text">
        {downloadText(progress)}
      </span>
      <div className="download-track">
        {percent === null ? (
          <div className="download-fill indeterminate" />
        ) : (
          <div className="download-fill" style={{ width: `${percent}%` }} />
        )}
      </div>
    </div>
  );
}
