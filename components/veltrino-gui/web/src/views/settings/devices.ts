// Paired and own devices as the settings tab lists them.
export interface ServerDevice {
  id: string;
  display_name: string;
  platform: string;
  app: string;
}

export interface DeviceGroup {
  key: string;
  representative: ServerDevice;
  ids: string[];
  count: number;
  apps: string[];
}

const APP_ORDER = ["share", "paste", "cam"];
const APP_NAMES: Record<string, string> = { share: "Veltrino", paste: "Slatebox", cam: "Vidora" };

export function appName(app: string): string {
  return APP_NAMES[app] ?? app;
}

function appRank(a: string, b: string): number {
  const ia = APP_ORDER.indexOf(a);
  const ib = APP_ORDER.indexOf(b);
  if (ia >= 0 || ib >= 0) return (ia < 0 ? APP_ORDER.length : ia) - (ib < 0 ? APP_ORDER.length : ib);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Devices of one name on one platform form a group; its count is the largest number of
// devices of one app in it.
export function groupDevices(devices: ServerDevice[]): DeviceGroup[] {
  const groups = new Map<string, { group: DeviceGroup; perApp: Map<string, number> }>();
  for (const device of devices) {
    const key = `${device.display_name} ${device.platform}`;
    let entry = groups.get(key);
    if (!entry) {
      entry = { group: { key, representative: device, ids: [], count: 0, apps: [] }, perApp: new Map() };
      groups.set(key, entry);
    }
    entry.group.ids.push(device.id);
    entry.perApp.set(device.app, (entry.perApp.get(device.app) ?? 0) + 1);
  }
  return Array.from(groups.values(), ({ group, perApp }) => ({
    ...group,
    count: Math.max(...perApp.values()),
    apps: Array.from(perApp.keys()).sort(appRank),
  }));
}

const PLATFORMS: Record<string, { icon: string; label: string }> = {
  android: { icon: "📱", label: "Android" },
  ios: { icon: "📱", label: "iOS" },
  macos: { icon: "💻", label: "macOS" },
  windows: { icon: "🖥", label: "Windows" },
  linux: { icon: "🖥", label: "Linux" },
  web: { icon: "🌐", label: "Web" },
};

export function platformMark(platform: string | null | undefined): { icon: string; label: string } {
  const text = platform ?? "";
  const known = PLATFORMS[text.toLowerCase()];
  if (known) return known;
  return { icon: "💻", label: text.charAt(0).toUpperCase() + text.slice(1) };
}

// "Paired", with the pairing date when it is a real one.
export function pairedLine(pairedAt: unknown): string {
  if (typeof pairedAt !== "number" || !(pairedAt > 0)) return "Paired";
  const date = new Date(pairedAt * 1000);
  if (Number.isNaN(date.getTime())) return "Paired";
  return `Paired ${date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" })}`;
}

// A report's note: trimmed, and none when blank.
export function reportNote(text: string): string | undefined {
  const note = text.trim();
  return note === "" ? undefined : note;
}

// Which error text a failed contact addition shows.
export function addContactError(error: unknown): string {
  const text = String(error instanceof Error ? error.message : error);
  if (text.includes("cannot add self as contact")) return "contacts.errorSelf";
  if (text.includes("user not found")) return "contacts.errorNotFound";
  return "contacts.errorGeneric";
}

// A search answer is a contact only with both an id and an address.
export function foundContact(answer: unknown): { user_id: string; email: string } | null {
  const found = (answer ?? {}) as { user_id?: unknown; email?: unknown };
  return typeof found.user_id === "string" && found.user_id !== "" && typeof found.email === "string" && found.email !== ""
    ? { user_id: found.user_id, email: found.email }
    : null;
}
