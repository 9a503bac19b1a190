// What one snapshot update costs the devices tab: 50 devices and 20 running transfers
// whose progress changes with every snapshot, beside the same snapshot unchanged, in one
// run. Main-thread time per update comes from the browser's own task counter; the time
// from the get_snapshot call to the next idle moment is printed beside it. It prints
// figures and checks nothing about speed.
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, CDPSession, Page } from "playwright-core";
import { dispatch, launch, openRig, serveDist, snapshotReply, type Rig } from "../browser/harness";

const UPDATES = Number(process.env.VELTRINO_BENCH_CYCLES ?? 40);

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let rig: Rig;

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await rig?.close();
  await browser?.close();
  await server?.close();
});

const id = (prefix: string, i: number) => `${prefix}-0000-4000-8000-${String(i).padStart(12, "0")}`;

function fixture() {
  const devices = Array.from({ length: 50 }, (_, i) => ({
    id: id("00000000", i),
    display_name: `Device ${i}`,
    source: i % 3 === 0 ? "both" : "local",
    own_device: i < 5,
    platform: i % 2 ? "android" : "linux",
    device_type: i % 2 ? "phone" : "desktop",
    paired: i % 4 === 0,
  }));
  const transfers = Array.from({ length: 20 }, (_, i) => ({
    transfer_id: id("10000000", i),
    state: "Transferring",
    bytes_transferred: 1_000_000 * i,
    bytes_confirmed: 1_000_000 * i,
    total_bytes: 100_000_000,
    chunks_acked: i,
    total_chunks: 100,
    speed_bps: 2_000_000,
    elapsed: 3,
    incoming: i % 2 === 0,
    peer_device_id: id("00000000", 10 + i),
    current_file_index: 1,
    total_files: 1 + (i % 3),
  }));
  return snapshotReply({ devices, modules: [{ module: "share", payload: { active_transfers: transfers, pending_offers: [] } }] });
}

// Every get_snapshot answer is the fixture; while window.__changing is set each answer
// has the next seq and more bytes on every transfer. window.__latency keeps the time
// from the call to two macrotasks after the answer.
function serveFixture(base: ReturnType<typeof snapshotReply>) {
  const w = window as unknown as Record<string, unknown>;
  w.__latency = [] as number[];
  w.__fetches = 0;
  const shim = w.__VELTRINO__ as { invoke: (cmd: string, args?: unknown) => Promise<unknown> };
  const inner = shim.invoke;
  let step = 0;
  shim.invoke = (cmd, args) => {
    if (cmd !== "get_snapshot") return inner(cmd, args);
    const started = performance.now();
    const reply = structuredClone(base) as Record<string, unknown> & {
      modules: { payload: { active_transfers: { bytes_transferred: number; bytes_confirmed: number }[] } }[];
    };
    if (w.__changing) {
      step += 1;
      reply.seq = 1 + step;
      for (const transfer of reply.modules[0]!.payload.active_transfers) {
        transfer.bytes_transferred += step * 65_536;
        transfer.bytes_confirmed += step * 65_536;
      }
    }
    w.__fetches = (w.__fetches as number) + 1;
    void Promise.resolve().then(() =>
      new Promise<void>((done) => setTimeout(() => setTimeout(done, 0), 0)).then(() =>
        (w.__latency as number[]).push(performance.now() - started),
      ),
    );
    return Promise.resolve(reply);
  };
}

async function taskSeconds(cdp: CDPSession): Promise<number> {
  const { metrics } = (await cdp.send("Performance.getMetrics")) as { metrics: { name: string; value: number }[] };
  return metrics.find((m) => m.name === "TaskDuration")?.value ?? NaN;
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;

// "idle" does the same round of rig calls without an update: the rig's own share.
async function run(page: Page, cdp: CDPSession, mode: "changing" | "unchanged" | "idle") {
  const changing = mode === "changing";
  await page.evaluate((c) => {
    const w = window as unknown as Record<string, unknown>;
    w.__changing = c;
    (w.__latency as number[]).length = 0;
  }, changing);
  const work: number[] = [];
  for (let i = 0; i < UPDATES; i++) {
    const fetched = await page.evaluate(() => (window as unknown as { __fetches: number }).__fetches);
    const before = await taskSeconds(cdp);
    if (mode !== "idle") {
      await dispatch(page, "transfer-progress", null);
      await page.waitForFunction((n) => (window as unknown as { __fetches: number }).__fetches > n, fetched);
    } else {
      await page.evaluate(() => undefined);
    }
    await page.evaluate(() => new Promise((done) => setTimeout(() => setTimeout(done, 0), 0)));
    work.push((await taskSeconds(cdp)) - before);
    await page.waitForTimeout(260);
  }
  const latency = await page.evaluate(() => (window as unknown as { __latency: number[] }).__latency.slice());
  return { work: median(work) * 1_000, latency: median(latency), count: work.length };
}

it("a snapshot update with 50 devices and 20 transfers against an unchanged one", async () => {
  rig = await openRig(browser, server.origin);
  const page = await rig.open(
    "",
    { "get_setting:language": { ok: "en" }, "get_setting:play_sound": { ok: "false" } },
    { afterDouble: { script: serveFixture as (arg: never) => void, arg: fixture() } },
  );
  await expect.poll(() => page.locator(".transfer-card").count(), { timeout: 60_000 }).toBe(20);
  await expect.poll(() => page.locator(".device-card").count(), { timeout: 60_000 }).toBe(50);
  const cdp = await rig.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  // One warm-up round of each, then the measured rounds.
  await run(page, cdp, "changing");
  const unchanged = await run(page, cdp, "unchanged");
  const changing = await run(page, cdp, "changing");
  const idle = await run(page, cdp, "idle");
  console.log(
    `devices tab, 50 devices and 20 transfers, medians of ${changing.count} updates: ` +
      `changing ${changing.work.toFixed(2)} ms main-thread work (${changing.latency.toFixed(2)} ms to idle), ` +
      `unchanged ${unchanged.work.toFixed(2)} ms (${unchanged.latency.toFixed(2)} ms to idle); ` +
      `the rig's own calls without an update ${idle.work.toFixed(2)} ms`,
  );
  expect(rig.problems).toEqual([]);
});
