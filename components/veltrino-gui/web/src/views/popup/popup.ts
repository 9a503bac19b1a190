// Rules of the incoming popups: the payload as the page reads it, the countdown's tick,
// and which events belong to the popup's transfer.
import { DEFAULT_TIMEOUT_S } from "../devices/offers";

export const TICK_MS = 1_000;
export const COMPLETE_CLOSE_S = 30;
export const FAILED_CLOSE_S = 5;
export const RECEIVED_IDLE_MS = 20_000;
export const RECEIVING_SIZE = { width: 400, height: 240 } as const;

export type PopupPayload =
  | {
      mode: "file";
      transfer_id: string;
      sender_name: string;
      sender_device_id: string;
      file_name: string;
      file_size: number;
      file_count: number;
      received: boolean;
    }
  | { mode: "text"; sender_name: string; sender_device_id: string; text: string };

type Json = Record<string, unknown>;
const text = (value: unknown) => (typeof value === "string" ? value : "");
const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function toPopupPayload(raw: unknown): PopupPayload {
  if (raw === null || typeof raw !== "object") throw new Error("malformed popup payload");
  const payload = raw as Json;
  if (payload.mode === "text") {
    return { mode: "text", sender_name: text(payload.sender_name), sender_device_id: text(payload.sender_device_id), text: text(payload.text) };
  }
  return {
    mode: "file",
    transfer_id: text(payload.transfer_id),
    sender_name: text(payload.sender_name),
    sender_device_id: text(payload.sender_device_id),
    file_name: text(payload.file_name),
    file_size: count(payload.file_size),
    file_count: count(payload.file_count),
    received: payload.received === true,
  };
}

export interface Countdown {
  total: number;
  remaining: number;
}

export function startCountdown(seconds = DEFAULT_TIMEOUT_S): Countdown {
  return { total: seconds, remaining: seconds };
}

// One tick: a held countdown keeps its value; one at 1 or less ends.
export function tick(countdown: Countdown, held: boolean): { next: Countdown; ended: boolean } {
  if (held || countdown.remaining <= 0) return { next: countdown, ended: false };
  if (countdown.remaining <= 1) return { next: { ...countdown, remaining: 0 }, ended: true };
  return { next: { ...countdown, remaining: countdown.remaining - 1 }, ended: false };
}

export function isOwnEvent(payload: unknown, transferId: string): boolean {
  return payload !== null && typeof payload === "object" && (payload as Json).transfer_id === transferId;
}
