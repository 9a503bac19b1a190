import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backoffDelay, SnapshotPoller } from "../../src/state/poller";
import type { UiSnapshot } from "../../src/state/snapshot";

const snapshot = { seq: 1 } as UiSnapshot;

// A fetch whose answers the test decides, one call at a time.
function scriptedFetch() {
  const calls: { at: number; settle: (ok: boolean) => void }[] = [];
  const fetch = () =>
    new Promise<UiSnapshot>((resolve, reject) => {
      calls.push({ at: Date.now(), settle: (ok) => (ok ? resolve(snapshot) : reject(new Error("down"))) });
    });
  return { calls, fetch };
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function poller(fetch: () => Promise<UiSnapshot>) {
  return new SnapshotPoller(fetch, 2_000, () => Date.now());
}

describe("SnapshotPoller stage and expiry", () => {
  it.each([
    [2_999, "live", false],
    [3_000, "reconnecting", false],
    [8_000, "reconnecting", false],
    [8_001, "reconnecting", true],
    [29_999, "reconnecting", true],
    [30_000, "down", true],
  ])("a snapshot %i ms old is %s, expired %s", async (age, stage, expired) => {
    const { calls, fetch } = scriptedFetch();
    const p = poller(fetch);
    p.start();
    calls[0]!.settle(true);
    await advance(0);
    p.stop();
    await advance(age);
    expect(p.getState().stage).toBe(stage);
    expect(p.getState().expired).toBe(expired);
  });

  it.each([
    [29_999, "reconnecting"],
    [30_000, "down"],
  ])("without any snapshot %i ms after start it is %s", async (age, stage) => {
    const p = poller(() => new Promise<UiSnapshot>(() => undefined));
    await advance(age);
    expect(p.getState().stage).toBe(stage);
    expect(p.getState().expired).toBe(true);
  });

  it("expire marks a fresh snapshot expired until the next one arrives", async () => {
    const { calls, fetch } = scriptedFetch();
    const p = poller(fetch);
    p.start();
    calls[0]!.settle(true);
    await advance(0);
    p.expire();
    expect(p.getState().expired).toBe(true);
    p.refetchNow();
    await advance(250);
    calls[1]!.settle(true);
    await advance(0);
    expect(p.getState().expired).toBe(false);
    p.stop();
  });
});

describe("SnapshotPoller timing", () => {
  it("events every 10 ms lead to one fetch per 250 ms", async () => {
    let fetches = 0;
    const p = poller(() => {
      fetches++;
      return Promise.resolve(snapshot);
    });
    p.start();
    await advance(0);
    for (let i = 0; i < 100; i++) {
      p.refetchNow();
      await advance(10);
    }
    // 1,000 ms of events: the first fetch at 0 and then one per 250 ms.
    expect(fetches).toBeGreaterThanOrEqual(4);
    expect(fetches).toBeLessThanOrEqual(5);
    p.stop();
  });

  it("requests during a fetch collapse into one trailing fetch", async () => {
    const { calls, fetch } = scriptedFetch();
    const p = poller(fetch);
    p.start();
    for (let i = 0; i < 5; i++) p.refetchNow();
    await advance(300);
    calls[0]!.settle(true);
    await advance(0);
    expect(calls).toHaveLength(2);
    p.stop();
  });

  it.each([
    [0, 2_000],
    [1, 2_000],
    [2, 4_000],
    [3, 8_000],
    [4, 16_000],
    [5, 30_000],
    [6, 30_000],
    [40, 30_000],
  ])("back-off for %i failures is %i ms", (failures, delay) => {
    expect(backoffDelay(failures)).toBe(delay);
  });

  it("while down, polls follow the back-off; retry resets it and skips the spacing", async () => {
    const starts: number[] = [];
    const p = poller(() => {
      starts.push(Date.now());
      return Promise.reject(new Error("down"));
    });
    p.start();
    // Every 2 s while reconnecting, then, with about 15 failures counted, every 30 s.
    await advance(90_000);
    const gaps = (from: number) => starts.slice(from + 1).map((at, i) => at - starts[from + i]!);
    expect(gaps(0).slice(0, 14).every((gap) => gap === 2_000)).toBe(true);
    expect(gaps(0).slice(-2)).toEqual([30_000, 30_000]);

    await advance(100);
    const before = starts.length;
    p.retry();
    expect(starts.length).toBe(before + 1);
    expect(starts[before]).toBe(Date.now());
    await advance(2_000 + 4_000 + 8_000 + 16_000 + 30_000 + 30_000);
    expect(gaps(before)).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    p.stop();
  });

  it("a stopped poller stores a late answer and schedules nothing", async () => {
    const { calls, fetch } = scriptedFetch();
    const p = poller(fetch);
    const seen: number[] = [];
    p.subscribe((state) => seen.push(state.snapshot?.seq ?? 0));
    p.start();
    p.stop();
    calls[0]!.settle(true);
    await advance(0);
    expect(p.getState().snapshot).toBe(snapshot);
    expect(seen).toContain(1);
    await advance(120_000);
    expect(calls).toHaveLength(1);
  });
});
