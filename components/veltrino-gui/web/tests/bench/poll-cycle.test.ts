// How long one poll cycle keeps a window busy, from the get_snapshot call to the page
// being idle again: a snapshot of 50 devices and 20 transfers that changes every cycle
// beside one whose content never changes, in the same run; and the built assets' raw and
// Brotli sizes. It prints figures and checks nothing about speed.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { dist, launch, openRig, serveDist, snapshotReply, type Rig } from "../browser/harness";

const CYCLES = Number(process.env.VELTRINO_BENCH_CYCLES ?? 40);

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

function busySnapshot() {
  const devices = Array.from({ length: 50 }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    display_name: `Device ${i}`,
    source: i % 3 === 0 ? "both" : "local",
    own_device: i < 5,
    platform: i % 2 ? "android" : "linux",
    device_type: i % 2 ? "phone" : "desktop",
    paired: i % 4 === 0,
  }));
  const transfers = Array.from({ length: 20 }, (_, i) => ({
    transfer_id: `10000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    state: "Transferring",
    bytes_done: 1_000_000 * i,
    bytes_total: 100_000_000,
    file_name: `file-${i}.bin`,
    peer_name: `Device ${i}`,
  }));
  return snapshotReply({
    devices,
    modules: [{ module: "share", payload: { active_transfers: transfers, pending_offers: [] } }],
  });
}

// Wraps the double's invoke before the page starts: every get_snapshot answer is the
// fixture, changed per call when window.__changing is set, and the time from the call
// to the page's next idle moment is kept in window.__cycles.
function measureCycles(fixture: ReturnType<typeof snapshotReply>) {
  const w = window as unknown as Record<string, unknown>;
  w.__cycles = [] as number[];
  const shim = w.__VELTRINO__ as { invoke: (cmd: string, args?: unknown) => Promise<unknown> };
  const inner = shim.invoke;
  let seq = 0;
  shim.invoke = (cmd, args) => {
    if (cmd !== "get_snapshot") return inner(cmd, args);
    const started = performance.now();
    const reply = structuredClone(fixture) as Record<string, unknown> & {
      modules: { payload: { active_transfers: { bytes_done: number }[] } }[];
    };
    if (w.__changing) {
      seq += 1;
      reply.seq = seq;
      for (const transfer of reply.modules[0]!.payload.active_transfers) transfer.bytes_done += seq * 4096;
    }
    // Idle: two macrotasks after the answer, by which time React has committed.
    const idle = () =>
      new Promise<void>((done) => setTimeout(() => setTimeout(done, 0), 0)).then(() =>
        (w.__cycles as number[]).push(performance.now() - started),
      );
    void Promise.resolve().then(idle);
    return Promise.resolve(reply);
  };
}

async function run(page: Page, changing: boolean): Promise<number[]> {
  await page.evaluate((c) => {
    const w = window as unknown as Record<string, unknown>;
    w.__changing = c;
    (w.__cycles as number[]).length = 0;
  }, changing);
  for (let i = 0; i < CYCLES; i++) {
    await page.evaluate(() =>
      (window as unknown as { __VELTRINO__: { _dispatch: (e: string, p: unknown) => void } }).__VELTRINO__._dispatch(
        "transfer-progress",
        null,
      ),
    );
    await page.waitForTimeout(300);
  }
  return page.evaluate(() => ((window as unknown as { __cycles: number[] }).__cycles).slice());
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? NaN;
}

function files(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

it("poll cycle of a busy snapshot against an unchanged one", async () => {
  rig = await openRig(browser, server.origin);
  const fixture = busySnapshot();
  const page = await rig.open(
    "",
    { "get_setting:language": { ok: "en" } },
    { afterDouble: { script: measureCycles as (arg: never) => void, arg: fixture } },
  );
  await expect.poll(() => page.locator(".tab-button").count(), { timeout: 60_000 }).toBe(3);
  const unchanged = await run(page, false);
  const changing = await run(page, true);
  console.log(
    `poll cycle, 50 devices and 20 transfers: changing ${median(changing).toFixed(2)} ms, ` +
      `unchanged ${median(unchanged).toFixed(2)} ms (medians of ${changing.length} and ${unchanged.length} cycles)`,
  );
  expect(rig.problems).toEqual([]);
});

it("asset sizes", () => {
  let raw = 0;
  let packed = 0;
  for (const file of files(dist)) {
    const bytes = readFileSync(file);
    const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    raw += bytes.length;
    packed += brotli;
    console.log(`${relative(dist, file)}: ${bytes.length} raw, ${brotli} Brotli`);
  }
  console.log(`all assets: ${raw} raw, ${packed} Brotli`);
});
