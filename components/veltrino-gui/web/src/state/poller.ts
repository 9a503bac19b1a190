// SnapshotPoller: keeps the service's snapshot fresh by polling, polls again soon when
// an event says something changed, spaces fetches and backs off while the service is
// down. A plain class on an injected clock and timers.
import type { UiSnapshot } from "./snapshot";

export const HEALTH = {
  ttlMs: 8_000,
  silentMs: 3_000,
  errorMs: 30_000,
  backoffStartMs: 2_000,
  backoffCapMs: 30_000,
  pollDesktopMs: 2_000,
} as const;

export const TICK_MS = 500;
export const SPACING_MS = 250;

export type Stage = "live" | "reconnecting" | "down";

export interface PollerState {
  snapshot: UiSnapshot | undefined;
  arrivedAt: number | undefined;
  ageMs: number;
  expired: boolean;
  stage: Stage;
  consecutiveFailures: number;
}

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const browserTimers: Timers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

export function backoffDelay(failures: number): number {
  let delay = HEALTH.backoffStartMs;
  for (let i = 1; i < failures && delay < HEALTH.backoffCapMs; i++) delay *= 2;
  return Math.min(delay, HEALTH.backoffCapMs);
}

export class SnapshotPoller {
  private readonly constructedAt: number;
  private snapshot: UiSnapshot | undefined;
  private arrivedAt: number | undefined;
  private explicitExpired = false;
  private consecutiveFailures = 0;
  private running = false;
  private tickTimer: unknown;
  private pollTimer: unknown;
  private spacingTimer: unknown;
  private fetchInFlight = false;
  private trailingRequested = false;
  private trailingBypassesSpacing = false;
  private lastFetchStartedAt = -Infinity;
  private readonly listeners = new Set<(state: PollerState) => void>();

  constructor(
    private readonly fetchSnapshot: () => Promise<UiSnapshot>,
    private readonly pollMs: number = HEALTH.pollDesktopMs,
    private readonly now: () => number = () => performance.now(),
    private readonly timers: Timers = browserTimers,
  ) {
    this.constructedAt = now();
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.tickTimer = this.timers.setInterval(() => this.notify(), TICK_MS);
    this.request(false);
  }

  stop(): void {
    this.running = false;
    if (this.tickTimer !== undefined) this.timers.clearInterval(this.tickTimer);
    if (this.pollTimer !== undefined) this.timers.clearTimeout(this.pollTimer);
    if (this.spacingTimer !== undefined) this.timers.clearTimeout(this.spacingTimer);
    this.tickTimer = this.pollTimer = this.spacingTimer = undefined;
    this.trailingRequested = false;
    this.trailingBypassesSpacing = false;
  }

  getState(): PollerState {
    const t = this.now();
    const ageMs = this.arrivedAt === undefined ? Infinity : t - this.arrivedAt;
    return {
      snapshot: this.snapshot,
      arrivedAt: this.arrivedAt,
      ageMs,
      expired: this.explicitExpired || this.snapshot === undefined || ageMs > HEALTH.ttlMs,
      stage: this.stageAt(t),
      consecutiveFailures: this.consecutiveFailures,
    };
  }

  subscribe(listener: (state: PollerState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  refetchNow(): void {
    this.request(false);
  }

  expire(): void {
    this.explicitExpired = true;
    this.notify();
  }

  retry(): void {
    this.consecutiveFailures = 0;
    this.request(true);
  }

  private stageAt(t: number): Stage {
    const age = this.arrivedAt === undefined ? t - this.constructedAt : t - this.arrivedAt;
    if (this.arrivedAt !== undefined && age < HEALTH.silentMs) return "live";
    return age < HEALTH.errorMs ? "reconnecting" : "down";
  }

  private notify(): void {
    const state = this.getState();
    for (const listener of Array.from(this.listeners)) listener(state);
  }

  private request(bypass: boolean): void {
    if (!this.running) return;
    if (this.fetchInFlight) {
      this.trailingRequested = true;
      if (bypass) this.trailingBypassesSpacing = true;
      return;
    }
    const sinceLast = this.now() - this.lastFetchStartedAt;
    if (!bypass && sinceLast < SPACING_MS) {
      this.trailingRequested = true;
      if (this.spacingTimer === undefined) {
        this.spacingTimer = this.timers.setTimeout(() => {
          this.spacingTimer = undefined;
          if (!this.trailingRequested) return;
          const again = this.trailingBypassesSpacing;
          this.trailingRequested = false;
          this.trailingBypassesSpacing = false;
          this.request(again);
        }, SPACING_MS - sinceLast);
      }
      return;
    }
    if (this.spacingTimer !== undefined) this.timers.clearTimeout(this.spacingTimer);
    this.spacingTimer = undefined;
    this.trailingRequested = false;
    this.trailingBypassesSpacing = false;
    void this.fetch();
  }

  private async fetch(): Promise<void> {
    if (this.pollTimer !== undefined) this.timers.clearTimeout(this.pollTimer);
    this.pollTimer = undefined;
    this.fetchInFlight = true;
    this.lastFetchStartedAt = this.now();
    try {
      const snapshot = await this.fetchSnapshot();
      this.snapshot = snapshot;
      this.arrivedAt = this.now();
      this.explicitExpired = false;
      this.consecutiveFailures = 0;
    } catch (error) {
      this.consecutiveFailures += 1;
      console.warn("[snapshot] fetch failed", error);
    }
    this.notify();
    this.fetchInFlight = false;
    if (this.trailingRequested) {
      const again = this.trailingBypassesSpacing;
      this.trailingRequested = false;
      this.trailingBypassesSpacing = false;
      this.request(again);
      return;
    }
    if (!this.running) return;
    const delay = this.stageAt(this.now()) === "down" ? backoffDelay(this.consecutiveFailures) : this.pollMs;
    this.pollTimer = this.timers.setTimeout(() => {
      this.pollTimer = undefined;
      this.request(false);
    }, delay);
  }
}
