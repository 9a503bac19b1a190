// One device tile: click to send, right-click or a long touch to send text, and a mark
// that drops find under the pointer.
import { useRef, type CSSProperties } from "react";
import { useTranslation } from "../../i18n/store";
import { DeviceAvatar, deviceColor } from "../../components/DeviceAvatar";
import { LinkIcon, PersonIcon } from "../../components/icons";
import type { Device } from "./devices";

export const LONG_PRESS_MS = 500;

function look(flags: { sending: boolean; selected: boolean; dropTarget: boolean; dragging: boolean; fileQueued: boolean }): string {
  if (flags.sending) return "card-sending";
  if (flags.selected) return "card-selected";
  if (flags.dropTarget) return "card-drop-target";
  if (flags.dragging) return "card-dragging";
  if (flags.fileQueued) return "card-file-queued";
  return "card-plain";
}

export function DeviceCard({
  device,
  selected,
  sending,
  canCancel,
  fileQueued,
  dragging,
  dropTarget,
  onClick,
  onSendText,
  tutorialMark,
}: {
  device: Device;
  selected: boolean;
  sending: boolean;
  canCancel: boolean;
  fileQueued: boolean;
  dragging: boolean;
  dropTarget: boolean;
  onClick: () => void;
  onSendText: () => void;
  tutorialMark?: string;
}) {
  const { t } = useTranslation();
  const press = useRef<{ timer: ReturnType<typeof setTimeout> | undefined; long: boolean }>({ timer: undefined, long: false });
  const name = device.display_name;
  const colour = deviceColor(device.id);
  const strong = selected || sending;
  const cancelPress = () => {
    if (press.current.timer !== undefined) clearTimeout(press.current.timer);
    press.current.timer = undefined;
  };
  return (
    <button
      type="button"
      className={`device-card ${look({ sending, selected, dropTarget, dragging, fileQueued })}`}
      data-device-id={device.id}
      data-tutorial={tutorialMark}
      aria-label={sending && canCancel ? t("app.cancelTransferTo", { name }) : t("device.sendTo", { name })}
      onClick={() => {
        if (press.current.long) {
          press.current.long = false;
          return;
        }
        onClick();
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        if (!sending) onSendText();
      }}
      onTouchStart={() => {
        press.current.long = false;
        cancelPress();
        press.current.timer = setTimeout(() => {
          press.current.timer = undefined;
          press.current.long = true;
          if (!sending) onSendText();
        }, LONG_PRESS_MS);
      }}
      onTouchEnd={cancelPress}
      onTouchCancel={cancelPress}
    >
      <span
        className="device-card-avatar"
        style={{ "--device-shadow": `${colour}${strong ? "99" : "40"}` } as CSSProperties}
      >
        <DeviceAvatar seed={device.id} platform={device.platform} deviceType={device.device_type} size={56}>
          {sending && (
            <span className="badge badge-lower badge-sending" title={t("transfer.state.sending")} aria-label={t("transfer.state.sending")}>
              <span className="spinner spinner-small" />
            </span>
          )}
          {!sending && device.own_device && (
            <span className="badge badge-lower badge-own" title={t("device.yourDevice")}>
              <PersonIcon size={10} strokeWidth={3} />
            </span>
          )}
          {device.paired && (
            <span className="badge badge-upper badge-paired" title={t("device.paired")}>
              <LinkIcon size={10} strokeWidth={3} />
            </span>
          )}
        </DeviceAvatar>
      </span>
      <span className="device-card-name">{name}</span>
    </button>
  );
}
