// The round, coloured device badge: the colour follows the device id, the icon its kind.
import type { ReactNode } from "react";
import {
  AndroidPhoneIcon,
  GlobeIcon,
  IosPhoneIcon,
  LaptopIcon,
  PersonIcon,
  PhoneIcon,
  TabletIcon,
} from "./icons";

export const AVATAR_PALETTE = [
  "#3B82F6",
  "#8B5CF6",
  "#EC4899",
  "#F59E0B",
  "#10B981",
  "#06B6D4",
  "#EF4444",
  "#6366F1",
] as const;

export function deviceHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  return h;
}

export function deviceColor(id: string): string {
  // Math.abs of -2^31 is 2^31 in a double: no overflow.
  return AVATAR_PALETTE[Math.abs(deviceHash(id)) % AVATAR_PALETTE.length]!;
}

export type DeviceIconKind = "tablet" | "laptop" | "globe" | "phone-ios" | "phone-android" | "phone";

function phoneOf(platform: string): DeviceIconKind {
  if (platform === "ios") return "phone-ios";
  if (platform === "android") return "phone-android";
  return "phone";
}

export function deviceIconKind(platform?: string, deviceType?: string): DeviceIconKind {
  const type = (deviceType ?? "").toLowerCase();
  const os = (platform ?? "").toLowerCase();
  if (type === "tablet") return "tablet";
  if (type === "laptop" || type === "desktop") return "laptop";
  if (type === "web") return "globe";
  if (type === "phone") return phoneOf(os);
  if (os === "android" || os === "ios") return phoneOf(os);
  if (os === "web") return "globe";
  return "laptop";
}

function iconFor(kind: DeviceIconKind, size: number): ReactNode {
  switch (kind) {
    case "tablet":
      return <TabletIcon size={size} />;
    case "globe":
      return <GlobeIcon size={size} />;
    case "phone-ios":
      return <IosPhoneIcon size={size} />;
    case "phone-android":
      return <AndroidPhoneIcon size={size} />;
    case "phone":
      return <PhoneIcon size={size} />;
    default:
      return <LaptopIcon size={size} />;
  }
}

export function DeviceAvatar({
  seed,
  platform,
  deviceType,
  size = 44,
  children,
}: {
  seed: string;
  platform?: string;
  deviceType?: string;
  size?: number;
  children?: ReactNode;
}) {
  const iconSize = Math.round(size / 2);
  const known = Boolean(platform) || Boolean(deviceType);
  return (
    <div
      className="device-avatar"
      style={{ width: size, height: size, background: deviceColor(seed) }}
      data-color={deviceColor(seed)}
    >
      {known ? iconFor(deviceIconKind(platform, deviceType), iconSize) : <PersonIcon size={iconSize} />}
      {children}
    </div>
  );
}
