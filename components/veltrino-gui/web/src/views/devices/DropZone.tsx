// The frame under the cards: what is queued and to how many devices it went, or where
// to drop and browse.
import { useTranslation } from "../../i18n/store";
import { TextDocumentIcon, UploadCloudIcon } from "../../components/icons";
import { FOLDER_MARK, fileMark, formatBytes } from "../../widgets/formats";
import type { QueuedFile } from "./queue";

export function DropZone({
  dragging,
  queuedText,
  files,
  sentTo,
  transferActive,
  onClearText,
  onClearFiles,
  onBrowseFiles,
  onBrowseFolder,
}: {
  dragging: boolean;
  queuedText: string | undefined;
  files: QueuedFile[];
  sentTo: number;
  transferActive: boolean;
  onClearText: () => void;
  onClearFiles: () => void;
  onBrowseFiles: () => void;
  onBrowseFolder: () => void;
}) {
  const { t, language } = useTranslation();
  const sentText = sentTo > 0 ? t("dropzone.sentToDevices", { count: sentTo }) : undefined;
  let state: string;
  let icon: React.ReactNode;
  let title: string;
  let subtitle: string | undefined;
  let buttons: React.ReactNode = null;
  if (dragging) {
    state = "dragging";
    icon = <UploadCloudIcon size={22} />;
    title = t("dropzone.dropToSend");
    subtitle = t("dropzone.releaseToStart");
  } else if (queuedText !== undefined) {
    state = "text";
    icon = <TextDocumentIcon size={22} />;
    title = queuedText;
    subtitle = sentText;
    buttons = (
      <button type="button" className="button-secondary" onClick={onClearText}>
        {t("common.clear")}
      </button>
    );
  } else if (files.length > 0) {
    state = "files";
    const one = files.length === 1;
    icon = <span className="file-mark">{one ? fileMark(files[0]!.name) : FOLDER_MARK}</span>;
    title = one ? files[0]!.name : t("dropzone.filesCount", { count: files.length });
    const total = files.reduce((sum, file) => sum + file.size, 0);
    subtitle = sentTo === 0 && total > 0 ? formatBytes(total, language) : sentText;
    buttons = one ? (
      <button type="button" className="button-secondary" onClick={onClearFiles}>
        {t("common.remove")}
      </button>
    ) : (
      <button type="button" className="button-secondary" aria-label={t("dropzone.removeAllFilesAria")} onClick={onClearFiles}>
        {t("dropzone.removeAll")}
      </button>
    );
  } else if (transferActive) {
    state = "transferring";
    icon = <span className="spinner" aria-hidden="true" />;
    title = t("transfer.transferring");
    subtitle = t("dropzone.sendingFile");
  } else {
    state = "idle";
    icon = <UploadCloudIcon size={22} />;
    title = t("dropzone.forSeveralDevices");
    buttons = (
      <>
        <button type="button" className="button-secondary" aria-label={t("dropzone.browseFilesAria")} onClick={onBrowseFiles}>
          {t("common.browse")}
        </button>
        <button type="button" className="button-secondary" aria-label={t("dropzone.browseFolderAria")} onClick={onBrowseFolder}>
          {t("dropzone.browseFolder")}
        </button>
      </>
    );
  }
  return (
    <div className={`drop-zone drop-zone-${state}`} data-tutorial="drop-zone" data-state={state}>
      <span className="drop-zone-icon">{icon}</span>
      <div className="drop-zone-text">
        <p className="drop-zone-title">{title}</p>
        {subtitle && <p className="drop-zone-subtitle">{subtitle}</p>}
      </div>
      {buttons && <div className="drop-zone-buttons">{buttons}</div>}
    </div>
  );
}
