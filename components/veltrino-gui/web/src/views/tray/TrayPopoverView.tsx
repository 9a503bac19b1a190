// The tray popover: the header, a secondary devices tab and the popover's own toasts.
// Every focus gain of its window expires the snapshot and polls at once.
import { useCallback, useEffect, useMemo } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { degradedState, useSnapshot, useSnapshotPoller } from "../../state/SnapshotProvider";
import { useToasts } from "../../state/toasts";
import { ToastStack } from "../../components/ToastStack";
import { CloseIcon, MaximizeIcon } from "../../components/icons";
import { DevicesTab } from "../devices/DevicesTab";
import { useEventToasts } from "../EventToasts";
import { ServiceStatusFrame } from "../ServiceStatusFrame";
import { headerFromSnapshot, WindowHeader } from "../WindowHeader";
import { handOverToSettings, openFullApp } from "./handover";

export const SERVICE_NOUN = "background service";

function PopoverBody() {
  const bridge = useBridge();
  const { t } = useTranslation();
  const { snapshot, stage } = useSnapshot();
  const { toasts, showToast, dismissToast } = useToasts();
  useEventToasts(showToast);
  const { degraded } = degradedState(stage, snapshot);

  const steps = useMemo(
    () => ({
      showMainWindow: () => bridge.showMainWindow(),
      emitShowSettings: () => bridge.emit("show-settings-tab"),
      hidePopover: () => bridge.hide(),
    }),
    [bridge],
  );
  const goToSettings = useCallback(() => void handOverToSettings(steps), [steps]);
  const hide = () => bridge.hide().catch((error) => console.warn("[tray] hide failed", error));

  const actions = (
    <div className="window-controls">
      <button
        type="button"
        className="window-button"
        title={t("popup.openFullApp")}
        aria-label={t("popup.openFullApp")}
        onClick={() => void openFullApp(steps)}
      >
        <MaximizeIcon size={14} />
      </button>
      <button type="button" className="window-button" title={t("common.close")} aria-label={t("common.close")} onClick={hide}>
        <CloseIcon size={14} />
      </button>
    </div>
  );

  return (
    <div className="main-window tray-popover-view" data-view="tray-popover">
      <WindowHeader
        {...headerFromSnapshot(snapshot, degraded, t("device.unknown"))}
        titleBarActions={actions}
      />
      <div className="tab-area">
        <DevicesTab showToast={showToast} onGoToSettings={goToSettings} primary={false} />
      </div>
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}

export function TrayPopoverView() {
  const poller = useSnapshotPoller();
  // The webview's own focus event: the shell focuses this window when the popover opens.
  useEffect(() => {
    const onFocus = () => {
      poller.expire();
      poller.refetchNow();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [poller]);
  return (
    <ServiceStatusFrame platformNoun={SERVICE_NOUN}>
      <PopoverBody />
    </ServiceStatusFrame>
  );
}
