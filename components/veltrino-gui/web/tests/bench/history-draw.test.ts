// What the history tab's first draw costs: 100 rows with image and waveform previews
// beside an empty history, in one run. Each round mounts the tab afresh (one history
// load per mount) and times from the tab press to the second frame after the rows, the
// previews' own loading included. It prints figures and checks nothing about speed.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { dist, launch, openRig, serveDist, servedFiles, snapshotReply, type Rig } from "../browser/harness";
import { wavTone } from "../browser/fixtures";

const ROUNDS = Number(process.env.VELTRINO_BENCH_CYCLES ?? 20);

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let rig: Rig;

beforeAll(async () => {
  servedFiles.set("/bench/pic.png", { type: "image/png", body: await readFile(join(dist, "logo.png")) });
  servedFiles.set("/bench/tone.wav", { type: "audio/wav", body: wavTone(0.5, 8_000) });
  server = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await rig?.close();
  await browser?.close();
  await server?.close();
});

function rows() {
  const now = Math.floor(Date.now() / 1000);
  return Array.from({ length: 100 }, (_, i) => ({
    id: `row-${i}`,
    direction: i % 2 ? "outgoing" : "incoming",
    peer_name: `Device ${i % 7}`,
    file_name: i % 5 === 0 ? `tone-${i}.wav` : `pic-${i}.png`,
    file_size: 10_000 + i,
    status: "completed",
    started_at: now - i * 3_600,
    completed_at: now - i * 3_600 + 5,
    save_path: i % 5 === 0 ? "/bench/tone.wav" : "/bench/pic.png",
  }));
}

function serveFiles(origin: string) {
  const shim = (window as unknown as { __VELTRINO__: Record<string, unknown> }).__VELTRINO__;
  shim.fileSrc = (path: string) => `${origin}${path}`;
}

// From a press (the history tab, or "Show all" once it is there) to the second frame
// after the rows and their previews are drawn.
async function firstDraw(page: Page, expected: { rows: number; previews: number; showAll?: boolean }): Promise<number> {
  // A page behind the other gets its frames throttled.
  await page.bringToFront();
  return page.evaluate(async (want) => {
    const tabs = document.querySelectorAll<HTMLButtonElement>(".tab-button");
    if (!want.showAll) {
      tabs[0]!.click();
      await new Promise((done) => requestAnimationFrame(done));
    }
    const start = performance.now();
    if (want.showAll) document.querySelector<HTMLButtonElement>(".history-show-all")!.click();
    else tabs[1]!.click();
    const ready = () => {
      if (want.rows === 0) return document.querySelector(".history-empty") !== null;
      if (document.querySelectorAll(".history-row").length !== want.rows) return false;
      const images = Array.from(document.querySelectorAll<HTMLImageElement>("[data-preview=image]"));
      const waves = Array.from(document.querySelectorAll<HTMLCanvasElement>("[data-preview=audio]"));
      return images.length + waves.length === want.previews && images.every((image) => image.complete) && waves.every((wave) => wave.dataset.drawn === "true");
    };
    while (!ready()) await new Promise((done) => requestAnimationFrame(done));
    await new Promise((done) => requestAnimationFrame(done));
    await new Promise((done) => requestAnimationFrame(done));
    return performance.now() - start;
  }, expected);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

it("first draw of a 100-row history with previews against an empty history", async () => {
  rig = await openRig(browser, server.origin, { width: 380, height: 800 });
  const full = await rig.open(
    "",
    { get_snapshot: { ok: snapshotReply() }, get_transfer_history: { ok: rows() } },
    { afterDouble: { script: serveFiles as (arg: never) => void, arg: server.origin } },
  );
  const empty = await rig.open("", { get_snapshot: { ok: snapshotReply() }, get_transfer_history: { ok: [] } });
  for (const page of [full, empty]) await page.locator(".tab-button").first().waitFor();

  const withRows: number[] = [];
  const expanded: number[] = [];
  const withoutRows: number[] = [];
  // The tab opens with the first 10 rows (8 images, 2 waveforms); "Show all" then draws
  // all 100 (80 images, 20 waveforms).
  for (let round = 0; round < ROUNDS; round += 1) {
    withoutRows.push(await firstDraw(empty, { rows: 0, previews: 0 }));
    withRows.push(await firstDraw(full, { rows: 10, previews: 10 }));
    expanded.push(await firstDraw(full, { rows: 100, previews: 100, showAll: true }));
  }
  expect(rig.problems).toEqual([]);
  console.log(
    `history first draw, median of ${ROUNDS}: 100-row history with previews ${median(withRows).toFixed(1)} ms ` +
      `(then all 100 rows ${median(expanded).toFixed(1)} ms), empty history ${median(withoutRows).toFixed(1)} ms`,
  );
});
