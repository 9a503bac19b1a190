// One transfer: its state, progress, sizes and speed; Open and Show in Folder once a
// received file is complete; the failure's explanation when it failed.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { CheckIcon, CloseIcon } from "../../components/icons";
import type { Diagnosis } from "../../state/snapshot";
import { DiagnosisCard, type DiagnosisActionHandler } from "../../diagnosis/DiagnosisCard";
import { formatBytes, formatEta, formatSpeed } from "../../widgets/formats";
import { playSound } from "../../widgets/sounds";
import { isTerminal, stateName, type TransferProgress } from "./transfers";

const STATE_KEYS: Record<string, string> = {
  Idle: "transfer.state.idle",
  Offering: "transfer.state.connecting",
  WaitingForAccept: "transfer.state.waiting",
  KeyExchanging: "transfer.state.securing",
  Transferring: "transfer.state.sending",
  Paused: "transfer.state.paused",
  Verifying: "transfer.state.verifying",
  Completed: "transfer.state.complete",
  Failed: "transfer.state.failed",
  Rejected: "transfer.state.declined",
  Cancelled: "transfer.state.cancelled",
};

export const FIRST_TRANSFER_KEY = "first_transfer_done";
const LARGE_BYTES = 104_857_600;

export function stateLabel(state: TransferProgress["state"], t: (key: string) => string): string {
  if (typeof state === "string") return STATE_KEYS[state] ? t(STATE_KEYS[state]!) : state;
  return stateName(state) === "Failed" ? t("transfer.state.failed") : "Unknown";
}

export function percentage(progress: TransferProgress): number {
  if (progress.total_bytes <= 0) return 0;
  const confirmed = progress.bytes_confirmed ?? progress.bytes_transferred;
  return Math.min(100, Math.max(0, (confirmed / progress.total_bytes) * 100));
}

// The right of the footer while data flows: speed and time left; at speed 0 a dash
// for the first three progress values, then nothing.
export function speedLine(progress: TransferProgress, distinctValues: number, language: string): string {
  if (stateName(progress.state) !== "Transferring") return "";
  if (progress.speed_bps > 0) {
    const eta = formatEta(progress.total_bytes - progress.bytes_transferred, progress.speed_bps);
    return `${formatSpeed(progress.speed_bps, language)} ${eta}`.trim();
  }
  return distinctValues <= 3 ? "—" : "";
}

export function fileCounter(progress: TransferProgress): string | undefined {
  const n = progress.total_files ?? 0;
  const name = stateName(progress.state);
  if (n <= 1 || name === "Failed" || name === "Rejected" || name === "Cancelled") return undefined;
  const i = Math.min(n, Math.max(1, progress.current_file_index ?? 1));
  return `File ${i} of ${n}`;
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function TransferCard({
  progress,
  savePath,
  onDismiss,
  onCancel,
  diagnosis,
  record,
  onDiagnosisAction,
}: {
  progress: TransferProgress;
  savePath?: string;
  onDismiss?: () => void;
  onCancel?: () => void;
  diagnosis?: Diagnosis;
  record?: unknown;
  onDiagnosisAction?: DiagnosisActionHandler;
}) {
  const bridge = useBridge();
  const { t, language } = useTranslation();
  const values = useRef(new Set<number>());
  values.current.add(progress.bytes_transferred);
  const seen = useRef({ completed: false, failed: false });
  const [ring, setRing] = useState(false);
  const name = stateName(progress.state);

  useEffect(() => {
    if (name === "Completed" && !seen.current.completed) {
      seen.current.completed = true;
      void playSound("completion");
      if (stored(FIRST_TRANSFER_KEY) === null) {
        try {
          localStorage.setItem(FIRST_TRANSFER_KEY, "true");
        } catch {
          // The ring then shows again next time.
        }
        setRing(true);
      }
    } else if (name === "Failed" && !seen.current.failed && !seen.current.completed) {
      seen.current.failed = true;
      void playSound("error");
    }
  }, [name]);

  const percent = percentage(progress);
  const counter = fileCounter(progress);
  const confirmed = progress.bytes_confirmed ?? progress.bytes_transferred;
  const right = speedLine(progress, values.current.size, language);
  const report = (error: unknown) => console.warn("[transfer] open failed", error);
  const barTone = name === "Failed" ? "bar-error" : name === "Completed" ? "bar-success" : "bar-accent";
  return (
    <div className={`transfer-card transfer-${name.toLowerCase() || "other"}`} data-transfer-id={progress.transfer_id}>
      <div className="transfer-head">
        <div className="transfer-head-left">
          {name === "Transferring" && (
            <span className="spinner spinner-small" role="img" aria-label={t("transfer.inProgress")} />
          )}
          {name === "Completed" && (
            <span className={`success-badge${progress.total_bytes > LARGE_BYTES ? " success-badge-large" : ""}`}>
              <CheckIcon size={12} strokeWidth={3} />
              {ring && <span className="success-ring" aria-hidden="true" />}
            </span>
          )}
          {name === "Failed" && (
            <span className="error-badge">
              <CloseIcon size={12} strokeWidth={3} />
            </span>
          )}
          <span className="transfer-state">{stateLabel(progress.state, t)}</span>
          {counter && <span className="transfer-counter">{counter}</span>}
        </div>
        <div className="transfer-head-right">
          {onCancel && !isTerminal(progress.state) && (
            <button type="button" className="text-button" onClick={onCancel}>
              {t("common.cancel")}
            </button>
          )}
          <span className="transfer-percent">{Math.round(percent)}%</span>
          {onDismiss && (
            <button type="button" className="icon-button" aria-label={t("common.dismiss")} onClick={onDismiss}>
              <CloseIcon size={12} />
            </button>
          )}
        </div>
      </div>
      <div className="transfer-bar">
        <div className={`transfer-bar-fill ${barTone}${name === "Transferring" ? " bar-pulse" : ""}`} style={{ width: `${percent}%` }} />
      </div>
      <div className="transfer-foot">
        <span className="transfer-bytes">
          {formatBytes(confirmed, language)} <span className="dim">/</span> {formatBytes(progress.total_bytes, language)}
        </span>
        {right && <span className="transfer-speed">{right}</span>}
      </div>
      {name === "Completed" && progress.incoming && savePath && (
        <div className="transfer-actions">
          <button type="button" className="button-secondary" onClick={() => bridge.openPath(savePath).catch(report)}>
            {t("common.open")}
          </button>
          <button type="button" className="button-secondary" onClick={() => bridge.revealInFolder(savePath).catch(report)}>
            {t("common.showInFolder")}
          </button>
        </div>
      )}
      {name === "Failed" && diagnosis && onDiagnosisAction && (
        <DiagnosisCard diagnosis={diagnosis} record={record} transferId={progress.transfer_id} onAction={onDiagnosisAction} />
      )}
    </div>
  );
}
