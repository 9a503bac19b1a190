// The page of an incoming popup window: it fetches its payload once, asks, follows the
// transfer and always ends by closing its own window.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import type { DesktopBridge } from "../../bridge/desktop";
import { useTranslation } from "../../i18n/store";
import { DeviceAvatar } from "../../components/DeviceAvatar";
import { CheckIcon, CloseIcon, ErrorIcon } from "../../components/icons";
import { LinkedText } from "../../widgets/LinkedText";
import { isSingleWebAddress } from "../../widgets/links";
import { useCopy } from "../../widgets/useCopy";
import { fileLabel, formatBytes, formatSpeed } from "../../widgets/formats";
import { DEFAULT_TIMEOUT_S, transferTimeout } from "../devices/offers";
import { toProgress, type TransferProgress } from "../devices/transfers";
import { percentage } from "../devices/TransferCard";
import {
  COMPLETE_CLOSE_S,
  FAILED_CLOSE_S,
  isOwnEvent,
  RECEIVED_IDLE_MS,
  RECEIVING_SIZE,
  toPopupPayload,
  type Countdown,
  type PopupPayload,
} from "./popup";
import { useTicker } from "./useTicker";
import "./popup.css";

function closeWindow(bridge: DesktopBridge): void {
  bridge.close().catch((error) => console.warn("[popup] close failed", error));
}

// A click beside the buttons and links brings the main window forward.
function focusOnClick(bridge: DesktopBridge) {
  return (event: MouseEvent) => {
    if ((event.target as HTMLElement).closest("button, a")) return;
    bridge.focusMainWindow().catch((error) => console.warn("[popup] focus main failed", error));
  };
}

// The configured asking time, applied once right after the popup opens.
function useConfiguredTimeout(restart: (seconds: number) => void): void {
  const bridge = useBridge();
  const applied = useRef(false);
  useEffect(() => {
    let current = true;
    bridge.getSetting("transfer_timeout").then(
      (value) => {
        const seconds = transferTimeout(value);
        if (!current || applied.current || seconds === DEFAULT_TIMEOUT_S) return;
        applied.current = true;
        restart(seconds);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [bridge, restart]);
}

function CountdownBar({ countdown, place }: { countdown: Countdown; place: "top" | "bottom" }) {
  const share = countdown.total > 0 ? countdown.remaining / countdown.total : 0;
  return (
    <div className={`popup-countdown popup-countdown-${place}`} aria-hidden="true">
      <div className="popup-countdown-fill" style={{ width: `${share * 100}%` }} />
    </div>
  );
}

export function TextPopup({ payload }: { payload: Extract<PopupPayload, { mode: "text" }> }) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [hovered, setHovered] = useState(false);
  const close = useCallback(() => closeWindow(bridge), [bridge]);
  const { countdown, restart } = useTicker(DEFAULT_TIMEOUT_S, true, hovered, close);
  useConfiguredTimeout(restart);
  const { copied, copy } = useCopy();
  const name = payload.sender_name || t("device.unknown");
  const open = (url: string) => bridge.openExternal(url).catch((error) => console.warn("[popup] open failed", error));

  return (
    <main
      className="popup-card text-popup"
      data-view="popup"
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onClick={focusOnClick(bridge)}
    >
      <CountdownBar countdown={countdown} place="top" />
      <div className="popup-head">
        <DeviceAvatar seed={payload.sender_device_id || name} size={36} />
        <p className="popup-title">
          <strong>{name}</strong> {t("incoming.sentText")}
        </p>
      </div>
      <div className="popup-text">
        <LinkedText text={payload.text} onOpen={(href) => void open(href)} webOnly />
      </div>
      <div className="popup-buttons">
        <button type="button" className="button-secondary" onClick={close}>
          {t("common.dismiss")}
        </button>
        <button type="button" className="button-secondary" onClick={() => copy(payload.text)}>
          {copied ? (
            <>
              <CheckIcon size={14} /> {t("common.copied")}
            </>
          ) : (
            t("common.copy")
          )}
        </button>
        {isSingleWebAddress(payload.text) && (
          <button
            type="button"
            className="button-primary"
            onClick={() => void open(payload.text.trim()).finally(close)}
          >
            {t("common.open")}
          </button>
        )}
      </div>
    </main>
  );
}

type Phase = "asking" | "receiving" | "complete" | "failed";

export function FilePopup({ payload }: { payload: Extract<PopupPayload, { mode: "file" }> }) {
  const bridge = useBridge();
  const { t, language } = useTranslation();
  const [phase, setPhase] = useState<Phase>(payload.received ? "receiving" : "asking");
  const [progress, setProgress] = useState<TransferProgress | undefined>(undefined);
  const [savedPath, setSavedPath] = useState<string | undefined>(undefined);
  const [hovered, setHovered] = useState(false);
  const [busy, setBusy] = useState(false);
  // Set once the user accepts: the transfer's events count from then on, since a small
  // file can finish before the accept's answer comes back.
  const [accepted, setAccepted] = useState(false);
  const busyNow = useRef(false);
  const close = useCallback(() => closeWindow(bridge), [bridge]);
  const transferId = payload.transfer_id;
  const fileName = payload.file_name || t("fileType.file");

  const decline = useCallback(() => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    bridge
      .rejectTransfer(transferId)
      .catch((error) => console.warn("Reject failed:", error))
      .finally(close);
  }, [bridge, transferId, close]);

  const asking = useTicker(DEFAULT_TIMEOUT_S, phase === "asking", hovered || busy, decline);
  useConfiguredTimeout(asking.restart);
  const closing = useTicker(COMPLETE_CLOSE_S, phase === "complete" || phase === "failed", hovered, close);
  const restartClosing = closing.restart;

  const accept = async () => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    try {
      const savePath = await bridge.acceptedSavePath(payload.file_name || "File", t("popup.saveAsTitle"));
      if (savePath === "cancelled") {
        busyNow.current = false;
        setBusy(false);
        return;
      }
      setAccepted(true);
      await bridge.acceptTransfer(transferId, savePath);
      setPhase((now) => (now === "asking" ? "receiving" : now));
      await bridge.setSize(RECEIVING_SIZE.width, RECEIVING_SIZE.height);
    } catch (error) {
      console.warn("Accept failed:", error);
      close();
    }
  };

  // The receiving state: only this transfer's events count.
  const receiving = phase === "receiving" || accepted;
  useEffect(() => {
    if (!receiving) return;
    let idle: ReturnType<typeof setTimeout> | undefined;
    const armIdle = () => {
      if (!payload.received) return;
      clearTimeout(idle);
      idle = setTimeout(close, RECEIVED_IDLE_MS);
    };
    armIdle();
    const removers = [
      bridge.on("transfer-progress", (raw) => {
        if (!isOwnEvent(raw, transferId)) return;
        setProgress(toProgress((raw as { progress?: unknown }).progress));
        armIdle();
      }),
      bridge.on("transfer-complete", (raw) => {
        if (!isOwnEvent(raw, transferId)) return;
        clearTimeout(idle);
        setSavedPath(String((raw as { path?: unknown }).path ?? ""));
        restartClosing(COMPLETE_CLOSE_S);
        setPhase("complete");
      }),
      bridge.on("transfer-failed", (raw) => {
        if (!isOwnEvent(raw, transferId)) return;
        clearTimeout(idle);
        restartClosing(FAILED_CLOSE_S);
        setPhase("failed");
      }),
    ];
    return () => {
      clearTimeout(idle);
      for (const remove of removers) remove();
    };
  }, [receiving, bridge, transferId, payload.received, close, restartClosing]);

  const name = payload.sender_name || t("device.unknown");
  const { mark, label } = fileLabel(fileName, payload.file_count, t);
  const events = {
    onPointerEnter: () => setHovered(true),
    onPointerLeave: () => setHovered(false),
    onClick: focusOnClick(bridge),
  };

  if (phase === "asking") {
    return (
      <main className="popup-card file-popup" data-view="popup" data-phase="asking" {...events}>
        <div className="popup-head">
          <DeviceAvatar seed={payload.sender_device_id || name} size={36} />
          <div>
            <p className="popup-title">{t("incoming.wantsToSend", { name })}</p>
            <p className="popup-subtitle">
              {mark} {label}
              {payload.file_size > 0 && ` (${formatBytes(payload.file_size, language)})`}
            </p>
          </div>
        </div>
        <div className="popup-buttons">
          <button type="button" className="button-secondary" disabled={busy} onClick={decline}>
            {t("common.decline")}
          </button>
          <button type="button" className="button-primary" disabled={busy} onClick={() => void accept()}>
            {t("common.accept")}
          </button>
        </div>
        <CountdownBar countdown={asking.countdown} place="bottom" />
      </main>
    );
  }

  const percent = progress ? Math.round(percentage(progress)) : 0;
  const done = phase === "complete";
  const failed = phase === "failed";
  const log = (what: string) => (error: unknown) => console.warn(what, error);
  return (
    <main className="popup-card file-popup" data-view="popup" data-phase={phase} {...events}>
      {(done || failed) && <CountdownBar countdown={closing.countdown} place="top" />}
      <div className="popup-head">
        <span className={`popup-state-icon popup-state-${phase}`} aria-hidden="true">
          {done ? <CheckIcon size={18} /> : failed ? <ErrorIcon size={18} /> : <span className="popup-spinner" />}
        </span>
        <p className="popup-title">
          {done ? t("transfer.state.complete") : failed ? t("transfer.state.failed") : t("transfer.receivingFrom", { name })}
        </p>
        {done || failed ? (
          <button type="button" className="popup-close" title={t("common.dismiss")} aria-label={t("common.dismiss")} onClick={close}>
            <CloseIcon size={14} />
          </button>
        ) : (
          <span className="popup-percent">{percent}%</span>
        )}
      </div>
      <div className={`popup-progress popup-progress-${phase}`}>
        <div className="popup-progress-fill" style={{ width: `${done ? 100 : percent}%` }} />
      </div>
      <div className="popup-line">
        <span>
          {mark} {label}
        </span>
        {phase === "receiving" && progress && progress.speed_bps > 0 && <span>{formatSpeed(progress.speed_bps, language)}</span>}
      </div>
      {done && savedPath !== undefined && (
        <div className="popup-buttons">
          <button type="button" className="button-secondary" onClick={() => bridge.openPath(savedPath).catch(log("open failed"))}>
            {t("common.open")}
          </button>
          <button
            type="button"
            className="button-secondary"
            onClick={() => bridge.revealInFolder(savedPath).catch(log("reveal failed"))}
          >
            {t("common.showInFolder")}
          </button>
        </div>
      )}
    </main>
  );
}

export function PopupView({ search = window.location.search }: { search?: string }) {
  const bridge = useBridge();
  const [payload, setPayload] = useState<PopupPayload | undefined>(undefined);
  useEffect(() => {
    let current = true;
    const id = new URLSearchParams(search).get("id") ?? "";
    bridge
      .popupPayload(id)
      .then(toPopupPayload)
      .then(
        (answer) => {
          if (current) setPayload(answer);
        },
        (error) => {
          console.warn("[popup] payload failed", error);
          closeWindow(bridge);
        },
      );
    return () => {
      current = false;
    };
  }, [bridge, search]);
  if (!payload) return null;
  return payload.mode === "text" ? <TextPopup payload={payload} /> : <FilePopup payload={payload} />;
}
