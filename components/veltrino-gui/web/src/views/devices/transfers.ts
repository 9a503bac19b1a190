// The service's transfer records as the devices tab reads them.

export type TransferStateValue = string | { Failed: unknown } | Record<string, unknown>;

export interface TransferProgress {
  transfer_id: string;
  state: TransferStateValue;
  bytes_transferred: number;
  bytes_confirmed?: number;
  total_bytes: number;
  chunks_acked: number;
  total_chunks: number;
  speed_bps: number;
  elapsed: number;
  incoming: boolean;
  peer_device_id?: string;
  current_file_index?: number;
  total_files?: number;
}

export interface Offer {
  file_name: string;
  file_size: number;
  chunk_size: number;
  total_chunks: number;
  sender_device_id: string;
  sender_name: string;
  file_count: number;
}

export interface PendingOffer {
  transfer_id: string;
  offer: Offer;
}

const TERMINAL = new Set(["Completed", "Failed", "Rejected", "Cancelled"]);

// The state's name: the text itself, or the single key of a state object.
export function stateName(state: TransferStateValue): string {
  if (typeof state === "string") return state;
  if (state !== null && typeof state === "object") {
    const keys = Object.keys(state);
    if (keys.length === 1 && keys[0] === "Failed") return "Failed";
  }
  return "";
}

export function isTerminal(state: TransferStateValue): boolean {
  return TERMINAL.has(stateName(state));
}

function number(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

export function toProgress(raw: unknown): TransferProgress {
  const entry = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const progress: TransferProgress = {
    transfer_id: String(entry.transfer_id ?? ""),
    state: (entry.state as TransferStateValue) ?? "Idle",
    bytes_transferred: number(entry.bytes_transferred),
    total_bytes: number(entry.total_bytes),
    chunks_acked: number(entry.chunks_acked),
    total_chunks: number(entry.total_chunks),
    speed_bps: number(entry.speed_bps),
    elapsed: number(entry.elapsed),
    incoming: entry.incoming === true,
  };
  if (typeof entry.bytes_confirmed === "number") progress.bytes_confirmed = entry.bytes_confirmed;
  if (typeof entry.peer_device_id === "string") progress.peer_device_id = entry.peer_device_id;
  if (typeof entry.current_file_index === "number") progress.current_file_index = entry.current_file_index;
  if (typeof entry.total_files === "number") progress.total_files = entry.total_files;
  return progress;
}

export function toPendingOffer(raw: unknown): PendingOffer {
  const entry = (raw !== null && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const offer = (entry.offer !== null && typeof entry.offer === "object" ? entry.offer : {}) as Record<string, unknown>;
  return {
    transfer_id: String(entry.transfer_id ?? ""),
    offer: {
      file_name: String(offer.file_name ?? ""),
      file_size: number(offer.file_size),
      chunk_size: number(offer.chunk_size),
      total_chunks: number(offer.total_chunks),
      sender_device_id: String(offer.sender_device_id ?? ""),
      sender_name: String(offer.sender_name ?? ""),
      file_count: number(offer.file_count) || 1,
    },
  };
}

// The first outgoing transfer to the device that is still running.
export function runningSendTo(transfers: TransferProgress[], deviceId: string): TransferProgress | undefined {
  return transfers.find((t) => !t.incoming && t.peer_device_id === deviceId && !isTerminal(t.state));
}
