// The service's state as the views read it, made from a get_snapshot reply.

export interface Diagnosis {
  title_key: string;
  body_key?: string;
  params?: Record<string, unknown>;
  actions?: { type: string }[];
}

export interface SubsystemHealth {
  name: string;
  state: string;
  diagnosis?: Diagnosis | null;
}

export interface PairedDevice {
  device_id: string;
  public_key: string;
  display_name: string;
  platform?: string;
  device_type?: string;
  paired_at: unknown;
  auto_accept: boolean;
}

export interface UiSnapshot {
  seq: number;
  captured_at_ms: number;
  health: { uptime_secs: number; memory_rss_bytes?: number; subsystems: SubsystemHealth[] };
  connectivity: string;
  visibility: string;
  visibility_expires_in_secs?: number;
  everyone_is_temporary: boolean;
  device_id: string;
  display_name: string;
  network_ssid?: string;
  auth: { signed_in: boolean; email?: string; user_id?: string };
  devices: unknown[];
  paired_devices: PairedDevice[];
  pending_sas: unknown[];
  transfers: unknown[];
  pending_transfers: unknown[];
}

type Json = Record<string, unknown>;

function object(value: unknown): Json {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {};
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

function present<T>(value: T | null | undefined): value is T {
  return value !== null && value !== undefined;
}

export function toPairedDevice(raw: unknown): PairedDevice {
  const entry = object(raw);
  const device: PairedDevice = {
    device_id: entry.device_id as string,
    public_key: entry.public_key as string,
    display_name: entry.display_name as string,
    paired_at: entry.paired_at,
    auto_accept: entry.auto_accept as boolean,
  };
  if (present(entry.platform)) device.platform = entry.platform as string;
  if (present(entry.device_type)) device.device_type = entry.device_type as string;
  return device;
}

export function toUiSnapshot(raw: unknown): UiSnapshot {
  const reply = object(raw);
  const health = object(reply.health);
  const auth = object(reply.auth);
  const shareModule = list(reply.modules)
    .map(object)
    .find((module) => module.module === "share");
  const share = shareModule ? object(shareModule.payload) : undefined;
  const snapshot: UiSnapshot = {
    seq: reply.seq as number,
    captured_at_ms: reply.captured_at_ms as number,
    health: {
      uptime_secs: health.uptime_secs as number,
      subsystems: list(health.subsystems) as SubsystemHealth[],
    },
    connectivity: reply.connectivity as string,
    visibility: reply.visibility as string,
    everyone_is_temporary: reply.everyone_is_temporary === true,
    device_id: reply.device_id as string,
    display_name: reply.display_name as string,
    auth: { signed_in: auth.signed_in === true },
    devices: list(reply.devices),
    paired_devices: list(reply.paired_devices).map(toPairedDevice),
    pending_sas: list(reply.pending_sas),
    transfers: share ? list(share.active_transfers) : [],
    pending_transfers: share ? list(share.pending_offers) : [],
  };
  if (present(health.memory_rss_bytes)) snapshot.health.memory_rss_bytes = health.memory_rss_bytes as number;
  if (present(reply.visibility_expires_in_secs))
    snapshot.visibility_expires_in_secs = reply.visibility_expires_in_secs as number;
  if (present(reply.network_ssid)) snapshot.network_ssid = reply.network_ssid as string;
  if (present(auth.email)) snapshot.auth.email = auth.email as string;
  if (present(auth.user_id)) snapshot.auth.user_id = auth.user_id as string;
  return snapshot;
}
