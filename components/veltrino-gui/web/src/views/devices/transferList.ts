// TransferListState: the devices tab's transfer cards, merged from the polled snapshot,
// the service's transfer events and the user's dismissals. The reducer is pure; what it
// asks for (sounds, move timers) comes back as effects that the owner carries out.
import type { Diagnosis } from "../../state/snapshot";
import type { PendingOffer, TransferProgress } from "./transfers";

export interface CompletionEntry {
  id: string;
  progress: TransferProgress;
  path?: string;
}

export interface FailedEntry {
  id: string;
  progress: TransferProgress;
  diagnosis?: Diagnosis;
  record?: unknown;
}

export interface TransferLists {
  clearedOffers: ReadonlySet<string>;
  dismissed: ReadonlySet<string>;
  completions: CompletionEntry[];
  recent: CompletionEntry[];
  failed: FailedEntry[];
  lastCompletion: { transfer_id: string; path?: string } | undefined;
  seen: ReadonlyMap<string, TransferProgress>;
  // The snapshot last merged: its transfers and offers, and whether one arrived yet.
  transfers: TransferProgress[];
  offers: PendingOffer[];
  hadSnapshot: boolean;
}

export type TransferAction =
  | { type: "snapshot"; transfers: TransferProgress[]; offers: PendingOffer[] }
  | { type: "incoming-transfer" }
  | { type: "transfer-progress"; transferId: string }
  | { type: "transfer-complete"; transferId: string; path?: string }
  | { type: "transfer-failed"; transferId: string; title: string; diagnosis?: Diagnosis; record?: unknown }
  | { type: "move"; transferId: string }
  | { type: "dismiss-active" | "dismiss-recent" | "dismiss-failed" | "clear-offer"; transferId: string };

export type TransferEffect = { type: "sound"; sound: "send" | "incoming" } | { type: "move-timer"; transferId: string };

export const RECENT_LIMIT = 5;
export const MOVE_MS = 3_000;

export function initialTransferLists(): TransferLists {
  return {
    clearedOffers: new Set(),
    dismissed: new Set(),
    completions: [],
    recent: [],
    failed: [],
    lastCompletion: undefined,
    seen: new Map(),
    transfers: [],
    offers: [],
    hadSnapshot: false,
  };
}

function withClearedOffer(state: TransferLists, transferId: string): ReadonlySet<string> {
  if (!state.offers.some((offer) => offer.transfer_id === transferId)) return state.clearedOffers;
  return new Set(state.clearedOffers).add(transferId);
}

function contextOf(record: unknown): Record<string, unknown> {
  const context = (record as { context?: unknown } | null | undefined)?.context;
  return context !== null && typeof context === "object" ? (context as Record<string, unknown>) : {};
}

export function reduceTransfers(
  state: TransferLists,
  action: TransferAction,
  eventSounds: boolean,
): { state: TransferLists; effects: TransferEffect[] } {
  const effects: TransferEffect[] = [];
  switch (action.type) {
    case "snapshot": {
      const seen = new Map(state.seen);
      for (const transfer of action.transfers) seen.set(transfer.transfer_id, transfer);
      if (eventSounds && state.hadSnapshot) {
        const before = new Set(state.transfers.map((t) => t.transfer_id));
        const fresh = new Set(action.transfers.map((t) => t.transfer_id).filter((id) => !before.has(id)));
        for (let i = 0; i < fresh.size; i++) effects.push({ type: "sound", sound: "send" });
      }
      return {
        state: { ...state, seen, transfers: action.transfers, offers: action.offers, hadSnapshot: true },
        effects,
      };
    }
    case "incoming-transfer":
      if (eventSounds) effects.push({ type: "sound", sound: "incoming" });
      return { state, effects };
    case "transfer-progress":
      return { state: { ...state, clearedOffers: withClearedOffer(state, action.transferId) }, effects };
    case "transfer-complete": {
      const next: TransferLists = {
        ...state,
        lastCompletion: action.path === undefined ? { transfer_id: action.transferId } : { transfer_id: action.transferId, path: action.path },
        clearedOffers: withClearedOffer(state, action.transferId),
      };
      const seen = state.seen.get(action.transferId);
      if (!seen) return { state: next, effects };
      const entry: CompletionEntry = {
        id: action.transferId,
        progress: { ...seen, state: "Completed", bytes_transferred: seen.total_bytes, bytes_confirmed: seen.total_bytes },
      };
      if (action.path !== undefined) entry.path = action.path;
      next.completions = [...state.completions.filter((c) => c.id !== action.transferId), entry];
      effects.push({ type: "move-timer", transferId: action.transferId });
      return { state: next, effects };
    }
    case "transfer-failed": {
      const failedState = { Failed: action.title };
      const seen = state.seen.get(action.transferId);
      const context = contextOf(action.record);
      const progress: TransferProgress = seen
        ? { ...seen, state: failedState }
        : {
            transfer_id: action.transferId,
            state: failedState,
            bytes_transferred: typeof context.bytes_at_failure === "number" ? context.bytes_at_failure : 0,
            total_bytes: 0,
            chunks_acked: 0,
            total_chunks: 0,
            speed_bps: 0,
            elapsed: 0,
            incoming: context.direction === "receive",
          };
      const entry: FailedEntry = { id: action.transferId, progress };
      if (action.diagnosis) entry.diagnosis = action.diagnosis;
      if (action.record !== undefined) entry.record = action.record;
      return {
        state: {
          ...state,
          clearedOffers: withClearedOffer(state, action.transferId),
          failed: [entry, ...state.failed.filter((f) => f.id !== action.transferId)],
          completions: state.completions.filter((c) => c.id !== action.transferId),
        },
        effects,
      };
    }
    case "move": {
      const entry = state.completions.find((c) => c.id === action.transferId);
      if (!entry) return { state, effects };
      return {
        state: {
          ...state,
          completions: state.completions.filter((c) => c.id !== action.transferId),
          recent: [entry, ...state.recent.filter((r) => r.id !== action.transferId)].slice(0, RECENT_LIMIT),
        },
        effects,
      };
    }
    case "dismiss-active":
      return {
        state: {
          ...state,
          dismissed: new Set(state.dismissed).add(action.transferId),
          completions: state.completions.filter((c) => c.id !== action.transferId),
        },
        effects,
      };
    case "dismiss-recent":
      return { state: { ...state, recent: state.recent.filter((r) => r.id !== action.transferId) }, effects };
    case "dismiss-failed":
      return { state: { ...state, failed: state.failed.filter((f) => f.id !== action.transferId) }, effects };
    case "clear-offer":
      return { state: { ...state, clearedOffers: new Set(state.clearedOffers).add(action.transferId) }, effects };
  }
}

const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function activeEntries(state: TransferLists): CompletionEntry[] {
  const completions = new Map(state.completions.map((c) => [c.id, c]));
  const listed = new Set(state.transfers.map((t) => t.transfer_id));
  const entries: CompletionEntry[] = state.transfers.map(
    (progress) => completions.get(progress.transfer_id) ?? { id: progress.transfer_id, progress },
  );
  for (const completion of state.completions) if (!listed.has(completion.id)) entries.push(completion);
  const failed = new Set(state.failed.map((f) => f.id));
  return entries.filter((e) => !failed.has(e.id) && !state.dismissed.has(e.id)).sort(byId);
}

export function offersToShow(state: TransferLists): PendingOffer[] {
  return state.offers
    .filter((offer) => !state.clearedOffers.has(offer.transfer_id))
    .sort((a, b) => (a.transfer_id < b.transfer_id ? -1 : a.transfer_id > b.transfer_id ? 1 : 0));
}

export interface MoveTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// The reducer with its move timers and sounds: one pending timer per completion,
// restarted by a repeated completion, all cancelled by stop().
export class TransferListModel {
  private current = initialTransferLists();
  private readonly timers = new Map<string, unknown>();
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly eventSounds: boolean,
    private readonly play: (sound: "send" | "incoming") => void,
    private readonly clock: MoveTimers = {
      setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    },
  ) {}

  get state(): TransferLists {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispatch(action: TransferAction): void {
    const { state, effects } = reduceTransfers(this.current, action, this.eventSounds);
    const changed = state !== this.current;
    this.current = state;
    for (const effect of effects) {
      if (effect.type === "sound") this.play(effect.sound);
      else this.startMove(effect.transferId);
    }
    if (changed) for (const listener of Array.from(this.listeners)) listener();
  }

  stop(): void {
    for (const handle of this.timers.values()) this.clock.clearTimeout(handle);
    this.timers.clear();
  }

  private startMove(transferId: string): void {
    const pending = this.timers.get(transferId);
    if (pending !== undefined) this.clock.clearTimeout(pending);
    this.timers.set(
      transferId,
      this.clock.setTimeout(() => {
        this.timers.delete(transferId);
        this.dispatch({ type: "move", transferId });
      }, MOVE_MS),
    );
  }
}
