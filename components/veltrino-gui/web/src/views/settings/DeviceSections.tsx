// Devices paired by PIN and the signed-in account's own devices.
import { useEffect, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { CloseIcon, LinkIcon } from "../../components/icons";
import type { PairedDevice } from "../../state/snapshot";
import type { ShowToast } from "../../state/toasts";
import { ConfirmDialog } from "../../widgets/ConfirmDialog";
import { SectionHeading, SettingsCard } from "./blocks";
import { appName, groupDevices, pairedLine, platformMark, type DeviceGroup, type ServerDevice } from "./devices";

export function PairedDevicesSection({
  paired,
  onlineDeviceIds,
  showPresence = true,
  showToast,
}: {
  paired: PairedDevice[];
  onlineDeviceIds: string[];
  showPresence?: boolean;
  showToast: ShowToast;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [rows, setRows] = useState(paired);
  const [confirming, setConfirming] = useState<PairedDevice | null>(null);
  useEffect(() => setRows(paired), [paired]);
  if (rows.length === 0) return null;

  const flip = (device: PairedDevice) => {
    const next = !device.auto_accept;
    const set = (value: boolean) =>
      setRows((list) => list.map((row) => (row.device_id === device.device_id ? { ...row, auto_accept: value } : row)));
    set(next);
    bridge.setPairingAutoAccept(device.device_id, next).catch((error) => {
      console.warn("Failed to toggle pairing auto-accept:", error);
      set(!next);
    });
  };

  const remove = (device: PairedDevice) => {
    setConfirming(null);
    setRows((list) => list.filter((row) => row.device_id !== device.device_id));
    bridge.removePairing(device.device_id).then(
      () => showToast(t("settings.pairedDevices.removedToast"), { type: "success", duration: 2_000 }),
      (error) => console.warn("Failed to remove pairing:", error),
    );
  };

  return (
    <>
      <SectionHeading>{t("settings.pairedDevices.header")}</SectionHeading>
      <SettingsCard>
        {rows.map((device) => {
          const online = onlineDeviceIds.includes(device.device_id);
          return (
            <div key={device.device_id} className="settings-row" data-paired-id={device.device_id}>
              <span aria-hidden="true">{platformMark(device.platform).icon}</span>
              {showPresence && (
                <span
                  className={`presence-dot${online ? " presence-online" : ""}`}
                  role="img"
                  aria-label={t(online ? "settings.pairedDevices.online" : "settings.pairedDevices.offline")}
                />
              )}
              <span className="grow">
                <span>
                  <LinkIcon size={12} /> {device.display_name || t("settings.pairedDevices.fallbackName")}
                </span>
                <span className="settings-note">{pairedLine(device.paired_at)}</span>
              </span>
              <button
                type="button"
                className={`text-button${device.auto_accept ? " success-text" : ""}`}
                title={t("settings.pairedDevices.autoAcceptTitle")}
                onClick={() => flip(device)}
              >
                {t(device.auto_accept ? "settings.pairedDevices.autoAccept" : "settings.pairedDevices.askFirst")}
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label={t("settings.pairedDevices.removeAria")}
                onClick={() => setConfirming(device)}
              >
                <CloseIcon size={14} />
              </button>
            </div>
          );
        })}
      </SettingsCard>
      {confirming && (
        <ConfirmDialog
          title={t("settings.pairedDevices.confirmTitle")}
          message={t("settings.pairedDevices.confirmMessage")}
          confirmLabel={t("common.remove")}
          cancelLabel={t("common.keep")}
          onConfirm={() => remove(confirming)}
          onCancel={() => setConfirming(null)}
        />
      )}
    </>
  );
}

export function MyDevicesSection({
  devices,
  setDevices,
  showToast,
}: {
  devices: ServerDevice[];
  setDevices: (devices: ServerDevice[]) => void;
  showToast: ShowToast;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [confirming, setConfirming] = useState<DeviceGroup | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  if (devices.length === 0) return null;
  const groups = groupDevices(devices);

  const removeGroup = async (group: DeviceGroup) => {
    setConfirming(null);
    setBusy(group.key);
    const before = devices;
    setDevices(devices.filter((device) => !group.ids.includes(device.id)));
    const results = await Promise.allSettled(group.ids.map((id) => bridge.removeMyDevice(id)));
    if (results.every((result) => result.status === "fulfilled")) {
      showToast(t("settings.linkedDevices.removedToast"), { type: "success", duration: 2_000 });
    } else {
      console.warn("Failed to remove device(s):", results.find((r) => r.status === "rejected"));
      try {
        const list = await bridge.getMyDevices();
        setDevices(Array.isArray(list) ? (list as ServerDevice[]) : before);
      } catch {
        setDevices(before);
      }
    }
    setBusy(null);
  };

  return (
    <>
      <SectionHeading>{t("settings.linkedDevices.header")}</SectionHeading>
      <SettingsCard>
        {groups.map((group) => {
          const mark = platformMark(group.representative.platform);
          return (
            <div key={group.key} className="settings-row" data-group={group.key}>
              <span aria-hidden="true">{mark.icon}</span>
              <span className="grow">
                <span className="group-name">
                  {group.representative.display_name}
                  {group.count > 1 ? ` ×${group.count}` : ""}
                </span>
                <span className="settings-note group-apps">{group.apps.map(appName).join(" · ")}</span>
              </span>
              <span className="badge">{mark.label}</span>
              <button
                type="button"
                className="icon-button"
                aria-label={t("settings.linkedDevices.removeAria")}
                disabled={busy === group.key}
                onClick={() => setConfirming(group)}
              >
                <CloseIcon size={14} />
              </button>
            </div>
          );
        })}
      </SettingsCard>
      {confirming && (
        <ConfirmDialog
          title={t("settings.linkedDevices.confirmTitle")}
          message={
            confirming.count > 1
              ? t("settings.linkedDevices.confirmMessageGroup", { count: confirming.count, device: confirming.representative.display_name })
              : t("settings.linkedDevices.confirmMessageSingle", { device: confirming.representative.display_name })
          }
          confirmLabel={t("common.remove")}
          onConfirm={() => void removeGroup(confirming)}
          onCancel={() => setConfirming(null)}
        />
      )}
    </>
  );
}
