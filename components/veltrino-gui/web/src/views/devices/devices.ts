// The devices the service knows, and the order the devices tab shows them in.

export interface Device {
  id: string;
  display_name: string;
  source: string;
  own_device: boolean;
  platform?: string;
  device_type?: string;
  paired: boolean;
}

export interface FrequencyEntry {
  count: number;
  lastSentAt: number;
}

export type SendFrequency = Record<string, FrequencyEntry>;

export const FREQUENCY_KEY = "send_frequency";

function text(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

export function toDevice(raw: unknown): Device {
  const entry = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const device: Device = {
    id: String(entry.id ?? ""),
    display_name: String(entry.display_name ?? ""),
    source: String(entry.source ?? ""),
    own_device: entry.own_device === true,
    paired: entry.paired === true,
  };
  const platform = text(entry.platform);
  const type = text(entry.device_type);
  if (platform) device.platform = platform;
  if (type) device.device_type = type;
  return device;
}

// An absent or unreadable stored map is an empty one; entries that are not counts with
// a time are left out.
export function readFrequency(storage: Pick<Storage, "getItem"> | undefined): SendFrequency {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(FREQUENCY_KEY) ?? null;
  } catch {
    return {};
  }
  if (raw === null) return {};
  try {
    const parsed: unknown = JSON.parse(raw);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const map: SendFrequency = {};
    for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
      const entry = value as Partial<FrequencyEntry> | null;
      if (entry && typeof entry.count === "number" && typeof entry.lastSentAt === "number") {
        map[id] = { count: entry.count, lastSentAt: entry.lastSentAt };
      }
    }
    return map;
  } catch {
    return {};
  }
}

export function recordSend(map: SendFrequency, id: string, now: number): SendFrequency {
  return { ...map, [id]: { count: (map[id]?.count ?? 0) + 1, lastSentAt: now } };
}

export function writeFrequency(storage: Pick<Storage, "setItem"> | undefined, map: SendFrequency): void {
  try {
    storage?.setItem(FREQUENCY_KEY, JSON.stringify(map));
  } catch {
    // Without storage the order holds for this run only.
  }
}

// The count dominates (10^12 ms are about 31.7 years); among equal counts the later send wins.
export function frequencyScore(map: SendFrequency, id: string): number {
  const entry = map[id];
  return entry ? entry.count * 1e12 + entry.lastSentAt : 0;
}

export function seenLocally(device: Device): boolean {
  return device.source === "local" || device.source === "both";
}

export interface DeviceSections {
  own: Device[];
  nearby: Device[];
}

export function deviceSections(devices: Device[], frequency: SendFrequency, signalingDown: boolean): DeviceSections {
  const kept = signalingDown ? devices.filter(seenLocally) : devices;
  const own = kept.filter((device) => device.own_device);
  // Array.prototype.sort is stable, so equal scores keep the snapshot order.
  const nearby = kept
    .filter((device) => !device.own_device)
    .map((device) => ({ device, score: frequencyScore(frequency, device.id) }))
    .sort((a, b) => b.score - a.score)
    .map((entry) => entry.device);
  return { own, nearby };
}
