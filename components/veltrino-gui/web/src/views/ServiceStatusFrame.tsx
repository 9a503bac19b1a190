// Tells the user when the background service cannot be reached: before the first
// snapshot it replaces the view, afterwards it adds a strip and, once down, a card.
import { useEffect, useState, type ReactNode } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { useTranslation } from "../i18n/store";
import { useSnapshot } from "../state/SnapshotProvider";
import type { UiSnapshot } from "../state/snapshot";
import { ErrorIcon, WarningIcon } from "../components/icons";

function Unreachable({ name, onRetry, className }: { name: string; onRetry: () => void; className: string }) {
  const { t } = useTranslation();
  return (
    <div className={className}>
      <span className="status-error-icon"><ErrorIcon size={28} /></span>
      <p className="status-title">{t("health.cannotReach", { name })}</p>
      <p className="status-detail">{t("health.retryingAuto")}</p>
      <button type="button" className="button-primary" onClick={onRetry}>
        {t("common.retry")}
      </button>
    </div>
  );
}

export function SubsystemHealthBanners({ snapshot }: { snapshot: UiSnapshot }) {
  const bridge = useBridge();
  const { t, peer } = useTranslation();
  const seen = new Set<string>();
  const shown = snapshot.health.subsystems.filter((subsystem) => {
    if (!subsystem.diagnosis || subsystem.state === "unavailable" || seen.has(subsystem.name)) return false;
    seen.add(subsystem.name);
    return true;
  });
  return (
    <>
      {shown.map((subsystem) => {
        const diagnosis = subsystem.diagnosis!;
        const sendLogs = diagnosis.actions?.some((action) => action.type === "send_logs");
        return (
          <div key={subsystem.name} className="status-strip" role="status">
            <WarningIcon size={14} />
            <span>{t(diagnosis.title_key, peer(diagnosis.params))}</span>
            {sendLogs && (
              <button
                type="button"
                className="strip-button"
                onClick={() => {
                  bridge.sendDiagReport().catch((error) => console.warn("[diag] send failed", error));
                }}
              >
                {t("diag.sendLogs")}
              </button>
            )}
          </div>
        );
      })}
    </>
  );
}

export function ServiceStatusFrame({ platformNoun, children }: { platformNoun: string; children: ReactNode }) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const { snapshot, stage, retry } = useSnapshot();
  const [connected, setConnected] = useState<boolean | undefined>(undefined);

  useEffect(
    () =>
      bridge.on("bridge-status", (payload) => {
        const flag = (payload as { connected?: unknown } | null)?.connected;
        if (typeof flag === "boolean") setConnected(flag);
      }),
    [bridge],
  );

  if (!snapshot) {
    if (stage === "down") return <Unreachable name={platformNoun} onRetry={retry} className="status-screen" />;
    return (
      <div className="status-screen">
        <span className="spinner" aria-hidden="true" />
        <p className="status-title">{t("health.connectingTo", { name: platformNoun })}</p>
      </div>
    );
  }
  return (
    <div className="status-frame">
      {stage === "reconnecting" && (
        <div className="status-strip" role="status">
          <WarningIcon size={14} />
          <span>{connected === false ? t("health.restarting", { name: platformNoun }) : t("health.reconnecting")}</span>
        </div>
      )}
      <SubsystemHealthBanners snapshot={snapshot} />
      {children}
      {stage === "down" && <Unreachable name={platformNoun} onRetry={retry} className="status-card" />}
    </div>
  );
}
