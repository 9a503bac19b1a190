// BusyDeviceTracker: which devices have a send under way. A device is busy while the
// snapshot shows a running outgoing transfer to it, and from the moment this tab starts
// a send until a snapshot shows the transfer or one further snapshot arrives.
import { isTerminal, runningSendTo, type TransferProgress } from "./transfers";

interface Entry {
  startedAtMs: number;
  armedAtSeq: number | undefined;
}

export interface TrackedSnapshot {
  seq: number;
  transfers: TransferProgress[];
}

export const UNANSWERED_SEND_MS = 10_000;

export class BusyDeviceTracker {
  private readonly entries = new Map<string, Entry>();
  private latest: TrackedSnapshot | undefined;

  constructor(private readonly now: () => number = () => Date.now()) {}

  begin(deviceId: string): void {
    this.entries.set(deviceId, { startedAtMs: this.now(), armedAtSeq: undefined });
  }

  arm(deviceId: string): void {
    const startedAtMs = this.entries.get(deviceId)?.startedAtMs ?? this.now();
    this.entries.set(deviceId, { startedAtMs, armedAtSeq: this.latest?.seq ?? 0 });
  }

  abandon(deviceId: string): void {
    this.entries.delete(deviceId);
  }

  observe(snapshot: TrackedSnapshot): void {
    this.latest = snapshot;
    for (const [deviceId, entry] of Array.from(this.entries)) {
      if (runningSendTo(snapshot.transfers, deviceId)) this.entries.delete(deviceId);
      else if (entry.armedAtSeq !== undefined) {
        if (snapshot.seq !== entry.armedAtSeq) this.entries.delete(deviceId);
      } else if (this.now() - entry.startedAtMs >= UNANSWERED_SEND_MS) {
        entry.armedAtSeq = snapshot.seq;
      }
    }
  }

  cancellable(): Set<string> {
    const devices = new Set<string>();
    for (const transfer of this.latest?.transfers ?? []) {
      if (!transfer.incoming && transfer.peer_device_id && !isTerminal(transfer.state)) devices.add(transfer.peer_device_id);
    }
    return devices;
  }

  busy(): Set<string> {
    const devices = this.cancellable();
    for (const deviceId of this.entries.keys()) devices.add(deviceId);
    return devices;
  }
}
