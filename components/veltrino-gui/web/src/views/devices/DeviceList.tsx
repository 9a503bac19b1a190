// The devices the service knows: own devices, then nearby ones by how often they were
// sent to, or the scanning radar while there are none.
import { useState } from "react";
import { useTranslation } from "../../i18n/store";
import { LinkIcon, QuestionIcon } from "../../components/icons";
import { DeviceCard } from "./DeviceCard";
import { deviceSections, type Device, type SendFrequency } from "./devices";

export interface DeviceListProps {
  devices: Device[];
  unavailable: boolean;
  signalingDown: boolean;
  selectedId: string | undefined;
  busy: ReadonlySet<string>;
  cancellable: ReadonlySet<string>;
  fileQueued: boolean;
  dragging: boolean;
  hoveredId: string | undefined;
  frequency: SendFrequency;
  hasScannedLong: boolean;
  onDeviceClick: (id: string) => void;
  onSendText: (id: string) => void;
  onPair: () => void;
}

export function DeviceList(props: DeviceListProps) {
  const { t } = useTranslation();
  const [tips, setTips] = useState(false);
  if (props.unavailable) {
    return (
      <div className="device-list device-list-unavailable" data-tutorial="device-list">
        <QuestionIcon size={28} />
        <p>{t("health.deviceListUnavailable")}</p>
        <p className="muted-small">{t("health.reconnecting")}</p>
      </div>
    );
  }
  const { own, nearby } = deviceSections(props.devices, props.frequency, props.signalingDown);
  const card = (device: Device, mark?: string) => (
    <DeviceCard
      key={device.id}
      device={device}
      selected={props.selectedId === device.id}
      sending={props.busy.has(device.id)}
      canCancel={props.cancellable.has(device.id)}
      fileQueued={props.fileQueued}
      dragging={props.dragging}
      dropTarget={props.hoveredId === device.id}
      onClick={() => props.onDeviceClick(device.id)}
      onSendText={() => props.onSendText(device.id)}
      tutorialMark={mark}
    />
  );
  return (
    <div className="device-list" data-tutorial="device-list">
      {props.signalingDown && <p className="local-only">{t("health.showingLocalOnly")}</p>}
      {own.length > 0 && (
        <section className="device-section" data-section="own">
          <h3 className="section-title">{t("device.yourDevices")}</h3>
          <div className="device-row">{own.map((device) => card(device))}</div>
        </section>
      )}
      {(nearby.length > 0 || own.length === 0) && (
        <section className="device-section" data-section="nearby">
          <h3 className="section-title">
            {t("device.nearby")}
            {nearby.length > 0 && (
              <span className="section-count" aria-label={t("status.devices", { count: nearby.length })}>
                {nearby.length}
              </span>
            )}
          </h3>
          {nearby.length > 0 ? (
            <div className="device-row">{nearby.map((device, index) => card(device, index === 0 ? "device-card" : undefined))}</div>
          ) : (
            <div className="device-empty">
              <div className="radar" aria-hidden="true">
                <span className="radar-ring" style={{ animationDelay: "0s" }} />
                <span className="radar-ring" style={{ animationDelay: "0.7s" }} />
                <span className="radar-ring" style={{ animationDelay: "1.4s" }} />
                <span className="radar-dot" />
              </div>
              {!props.hasScannedLong ? (
                <p className="empty-text">{t("device.scanning")}</p>
              ) : (
                <>
                  <p className="empty-text">{t("device.noDevicesFound")}</p>
                  <button type="button" className="link-button" onClick={() => setTips((shown) => !shown)}>
                    {t("device.notSeeing")}
                  </button>
                  {tips && (
                    <ul className="tips">
                      <li>{t("device.tipSameWifi")}</li>
                      <li>{t("device.tipRunning")}</li>
                    </ul>
                  )}
                  <button type="button" className="button-secondary" onClick={props.onPair}>
                    <LinkIcon size={14} />
                    {t("device.pairWithPin")}
                  </button>
                </>
              )}
            </div>
          )}
        </section>
      )}
    </div>
  );
}
