// The title bar of the main window and the tray popover (the windows have no system
// title bar), the update banner under it and the this-device line.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { inShell } from "../bridge/shell";
import { useTranslation } from "../i18n/store";
import { DeviceAvatar } from "../components/DeviceAvatar";
import { CloseIcon, DownloadIcon, MaximizeIcon, MinimizeIcon, TimerIcon, WifiIcon } from "../components/icons";
import type { UiSnapshot } from "../state/snapshot";

export const PRODUCT_NAME = "Veltrino";

const VISIBILITY: Record<string, { key: string; mark: string }> = {
  everyone: { key: "visibility.everyone.label", mark: "🌍" },
  contacts_only: { key: "visibility.contactsOnly.label", mark: "👥" },
  none: { key: "visibility.none.label", mark: "🚫" },
};

export function visibilityLabel(visibility: string | undefined): { key: string; mark: string } {
  return VISIBILITY[visibility ?? "everyone"] ?? { key: "visibility.everyone.label", mark: "" };
}

// Minutes and two-digit seconds, fractions cut; nothing for a missing, negative or
// endless expiry.
export function formatCountdown(seconds: number | undefined): string | undefined {
  if (seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return undefined;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export function WindowControls({ showMaximize = true }: { showMaximize?: boolean }) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const report = (error: unknown) => console.warn("[window] command failed", error);
  return (
    <div className="window-controls">
      <button type="button" className="window-button" aria-label={t("header.minimize")} onClick={() => bridge.minimize().catch(report)}>
        <MinimizeIcon size={14} />
      </button>
      {showMaximize && (
        <button type="button" className="window-button" aria-label={t("header.maximize")} onClick={() => bridge.toggleMaximize().catch(report)}>
          <MaximizeIcon size={14} />
        </button>
      )}
      <button type="button" className="window-button window-close" aria-label={t("common.close")} onClick={() => bridge.close().catch(report)}>
        <CloseIcon size={14} />
      </button>
    </div>
  );
}

export type UpdateState = "idle" | "busy" | "installing" | "failed";

export function UpdateBanner() {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [update, setUpdate] = useState<{ version?: string } | null>(null);
  const [state, setState] = useState<UpdateState>("idle");
  const [reason, setReason] = useState("");
  const active = inShell();

  useEffect(() => {
    if (!active) return;
    const removeReady = bridge.on("update-ready", (payload) => {
      setUpdate((payload as { version?: string } | null) ?? {});
      setState("idle");
    });
    const removeBusy = bridge.on("update-busy", () => setState("busy"));
    let current = true;
    bridge.invoke("update_status").then(
      (answer) => {
        if (current && answer) setUpdate(answer as { version?: string });
      },
      () => undefined,
    );
    return () => {
      current = false;
      removeReady();
      removeBusy();
    };
  }, [bridge, active]);

  if (!active || !update) return null;

  const install = () => {
    setState("installing");
    bridge.invoke("update_install").catch((error) => {
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
      if (text === "busy") {
        setState("busy");
      } else {
        setReason(text);
        setState("failed");
      }
    });
  };

  return (
    <div className="update-banner">
      <DownloadIcon size={16} />
      <div className="update-text">
        <span>{t("update.ready", { app: PRODUCT_NAME, version: update.version ?? "" })}</span>
        {state === "busy" && <span className="update-detail">{t("update.busy")}</span>}
        {state === "failed" && <span className="update-detail update-failed">{t("update.failed", { reason })}</span>}
      </div>
      <button type="button" className="button-primary" disabled={state === "installing"} onClick={install}>
        {state === "installing" && <span className="spinner spinner-small" aria-hidden="true" />}
        {t("update.restart")}
      </button>
    </div>
  );
}

export interface WindowHeaderProps {
  displayName: string;
  deviceId: string;
  visibility?: string;
  visibilityExpiresInSecs?: number;
  networkName?: string;
  connectivity?: string;
  showDeviceLine?: boolean;
  degraded?: boolean;
  titleBarActions?: ReactNode;
}

// The header's inputs from the latest snapshot, with the fallbacks every window shows.
export function headerFromSnapshot(snapshot: UiSnapshot | undefined, degraded: boolean, unknownName: string) {
  return {
    displayName: snapshot?.display_name || unknownName,
    deviceId: snapshot?.device_id || "00000000",
    visibility: snapshot?.visibility || "everyone",
    visibilityExpiresInSecs: snapshot?.visibility_expires_in_secs,
    networkName: snapshot?.network_ssid,
    connectivity: snapshot?.connectivity,
    degraded,
  };
}

export function WindowHeader({
  displayName,
  deviceId,
  visibility,
  visibilityExpiresInSecs,
  networkName,
  connectivity,
  showDeviceLine = true,
  degraded = false,
  titleBarActions,
}: WindowHeaderProps) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const label = visibilityLabel(visibility);
  const countdown = formatCountdown(visibilityExpiresInSecs);

  const startMove = (event: MouseEvent) => {
    if (event.button !== 0) return;
    if ((event.target as HTMLElement).closest("button")) return;
    bridge.startDragging().catch((error) => console.warn("[window] move failed", error));
  };

  return (
    <header className="window-header">
      <div className="title-bar" onMouseDown={startMove}>
        <img className="logo" src="/logo.png" alt="" width={20} height={20} />
        <span className="product-name">{PRODUCT_NAME}</span>
        <span className="title-bar-space" />
        {titleBarActions ?? <WindowControls />}
      </div>
      <UpdateBanner />
      {showDeviceLine && (
        <div className="device-line">
          <DeviceAvatar seed={deviceId || "00000000"} deviceType="desktop" size={44}>
            <span
              className={`status-dot ${degraded ? "status-dot-unknown" : "status-dot-online"}`}
              title={degraded ? t("device.unknown") : t("header.online")}
            />
          </DeviceAvatar>
          <div className="device-line-text">
            <div className="device-name">{displayName}</div>
            <div className="device-meta">
              <span className="visibility">
                {label.mark && <span aria-hidden="true">{label.mark} </span>}
                {t(label.key)}
              </span>
              {countdown && (
                <span className="timer-badge" title={t("header.everyoneEndsIn", { countdown })}>
                  <TimerIcon size={11} /> {countdown}
                </span>
              )}
              {(connectivity === "server_unreachable" || connectivity === "connecting") && (
                <span className="meta-item">
                  · <span className="amber-dot" />{" "}
                  {t(connectivity === "connecting" ? "health.connecting" : "health.serverUnreachable")}
                </span>
              )}
              {networkName && (
                <span className="meta-item">
                  · <WifiIcon size={11} /> {networkName}
                </span>
              )}
            </div>
          </div>
        </div>
      )}
    </header>
  );
}
