// The incoming popups, the tray popover, a failure's explanation, the history with its
// previews and the file-manager step in Chromium, in English and German, against the
// recording double; the page clock drives every countdown.
import { readFile } from "node:fs/promises";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, dispatch, dist, servedFiles, snapshotReply, type Answers, type Call, type Rig } from "./harness";
import { pdfWithRectangle, recordedVideo, wavTone } from "./fixtures";
import { ENTRY_CENTRE_Y, pictureLayout } from "../../src/views/fm_intro/pictureLayout";

const suite = browserSuite();
let rig: Rig | undefined;
const shots = process.env.VELTRINO_SCREENSHOT_DIR ?? join(import.meta.dirname, "../../test-output");
const WAIT = { timeout: 60_000, interval: 100 };

// German texts of these keys as the catalogue has them.
const KEYS = {
  accept: "common.accept", dismiss: "common.dismiss", copy: "common.copy", copied: "common.copied", openApp: "popup.openFullApp",
  close: "common.close", sentToast: "settings.diag.sentToast", sendLogs: "action.send_logs.label", clear: "history.clearTitle",
  confirm: "common.clear", empty: "history.emptyTitle", addToMenu: "fileManager.addToMenu", folder: "common.showInFolder",
  open: "common.open", complete: "transfer.state.complete", sentText: "incoming.sentText", details: "diag.details",
  entry: "fileManager.entryLabel",
  gotIt: "fileManager.gotIt",
} as const;

function germanTexts(): Record<keyof typeof KEYS, string> {
  const de = JSON.parse(readFileSync(join(process.env.VELTRINO_I18N_DIR ?? join(import.meta.dirname, "../../../../../shared/i18n"), "de.json"), "utf8")) as Record<string, string>;
  return Object.fromEntries(Object.entries(KEYS).map(([name, key]) => [name, de[key] ?? key])) as Record<keyof typeof KEYS, string>;
}

const LANGS = {
  en: {
    wants: "Ann wants to send",
    accept: "Accept",
    receiving: "Receiving from Ann",
    complete: "Transfer complete",
    open: "Open",
    folder: "Show in Folder",
    dismiss: "Dismiss",
    copy: "Copy",
    copied: "Copied",
    sentText: "sent you a text message",
    openApp: "Open Veltrino",
    close: "Close",
    sentToast: "Report sent. Thank you — this helps us fix it.",
    sendLogs: "Send logs",
    details: "Details",
    clear: "Clear History",
    confirm: "Clear",
    empty: "No transfers yet",
    addToMenu: "Add to right-click menu",
    entry: "Send with Veltrino",
  },
  de: {
    wants: "Ann möchte etwas senden",
    receiving: "Empfange von Ann",
    ...germanTexts(),
  },
};

const PDF_COLOUR: [number, number, number] = [30, 144, 60];

beforeAll(async () => {
  servedFiles.set("/fixtures/pic.png", { type: "image/png", body: await readFile(join(dist, "logo.png")) });
  servedFiles.set("/fixtures/broken.png", { type: "image/png", body: Buffer.from("not a picture at all") });
  servedFiles.set("/fixtures/tone.wav", { type: "audio/wav", body: wavTone(0.5, 8_000) });
  servedFiles.set("/fixtures/page.pdf", { type: "application/pdf", body: pdfWithRectangle(PDF_COLOUR) });
  servedFiles.set("/fixtures/broken.pdf", { type: "application/pdf", body: Buffer.from("%PDF-1.4\nnothing else") });
});

const callsOf = async (page: Page, cmd: string): Promise<Call[]> => (await rig!.calls(page)).filter((c) => c.cmd === cmd);
const closedCount = async (page: Page) => (await callsOf(page, "plugin:window|close")).length;

// The popup window's own label, and files served by the rig as the shell's file scheme.
function popupWindow(arg: { label: string; origin: string }) {
  const shell = (window as unknown as { __VELTRINO__: Record<string, unknown> }).__VELTRINO__;
  shell.label = arg.label;
  shell.fileSrc = (path: string) => `${arg.origin}${path}`;
}

async function openPopup(language: "en" | "de", payload: unknown, more: Answers = {}) {
  rig = await suite.rig({ width: 400, height: 240 });
  await rig.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.origin() });
  return rig.open(
    "?popup=true&id=p-1",
    { "get_setting:language": { ok: language }, popup_payload: { ok: payload }, ...more },
    { fakeClock: true, afterDouble: { script: popupWindow as (arg: never) => void, arg: { label: "transfer-popup-p-1", origin: suite.origin() } } },
  );
}

const OFFER = {
  mode: "file",
  transfer_id: "t-1",
  sender_name: "Ann",
  sender_device_id: "dev-ann",
  file_name: "notes.pdf",
  file_size: 2048,
  file_count: 1,
  received: false,
};

describe.each(["en", "de"] as const)("popups in %s", (language) => {
  const T = LANGS[language];

  it("a text popup: Copy, Open only for one whole address, Tab through its buttons, Dismiss closes", async () => {
    const page = await openPopup(language, { mode: "text", sender_name: "Ann", sender_device_id: "d", text: "  https://example.org/a?b=1  " });
    await expect.poll(() => page.locator(".popup-title").textContent(), WAIT).toBe(`Ann ${T.sentText}`);
    const names = await page.locator(".popup-buttons button").allTextContents();
    expect(names).toEqual([T.dismiss, T.copy, T.open]);
    await page.locator(".popup-text a").focus();
    for (const name of names) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(name);
    }
    await page.getByRole("button", { name: T.copy }).click();
    await expect.poll(() => page.locator(".popup-buttons").textContent(), WAIT).toContain(T.copied);
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("  https://example.org/a?b=1  ");
    await page.getByRole("button", { name: T.open, exact: true }).click();
    await expect.poll(() => callsOf(page, "plugin:shell|open"), WAIT).toEqual([{ cmd: "plugin:shell|open", args: { path: "https://example.org/a?b=1" } }]);
    await expect.poll(() => closedCount(page), WAIT).toBe(1);
    expect(page.url()).toContain("?popup=true");

    const second = await rig!.open(
      "?popup=true&id=p-2",
      { "get_setting:language": { ok: language }, popup_payload: { ok: { mode: "text", sender_name: "", text: "see https://example.org/x now" } } },
      { fakeClock: true },
    );
    await expect.poll(() => second.locator(".popup-buttons button").allTextContents(), WAIT).toEqual([T.dismiss, T.copy]);
    await second.locator(".popup-text a").click();
    await expect.poll(() => callsOf(second, "plugin:shell|open"), WAIT).toEqual([{ cmd: "plugin:shell|open", args: { path: "https://example.org/x" } }]);
    await second.getByRole("button", { name: T.dismiss }).click();
    await expect.poll(() => closedCount(second), WAIT).toBe(1);
  });

  it("a file popup from asking to receiving, complete and closed", async () => {
    const page = await openPopup(language, OFFER);
    await expect.poll(() => page.locator(".popup-title").textContent(), WAIT).toBe(T.wants);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `popup-asking-${language}.png`) });
    const card = await page.locator(".popup-card").boundingBox();
    const buttons = await page.locator(".popup-buttons button").evaluateAll((list) => list.map((b) => b.getBoundingClientRect().toJSON()));
    for (const box of buttons) expect(box.right).toBeLessThanOrEqual(card!.x + card!.width);
    await page.clock.runFor(10_000);
    expect(await callsOf(page, "reject_transfer")).toEqual([]);
    await page.getByRole("button", { name: T.accept }).click();
    await expect.poll(() => callsOf(page, "plugin:window|set_size"), WAIT).toEqual([
      { cmd: "plugin:window|set_size", args: { label: "transfer-popup-p-1", width: 400, height: 240 } },
    ]);
    expect(await callsOf(page, "accept_transfer")).toEqual([{ cmd: "accept_transfer", args: { transferId: "t-1", savePath: null } }]);
    await expect.poll(() => page.locator(".popup-title").textContent(), WAIT).toBe(T.receiving);
    await expect.poll(async () => (await callsOf(page, "plugin:event|listen")).length, WAIT).toBeGreaterThanOrEqual(3);
    await dispatch(page, "transfer-progress", { transfer_id: "other", progress: { transfer_id: "other", bytes_transferred: 90, total_bytes: 100 } });
    await dispatch(page, "transfer-progress", { transfer_id: "t-1", progress: { transfer_id: "t-1", bytes_transferred: 25, total_bytes: 100, speed_bps: 2048 } });
    await expect.poll(() => page.locator(".popup-percent").textContent(), WAIT).toBe("25%");
    await dispatch(page, "transfer-complete", { transfer_id: "t-1", path: "/home/me/Downloads/notes.pdf" });
    await expect.poll(() => page.locator(".popup-title").textContent(), WAIT).toBe(T.complete);
    await page.getByRole("button", { name: T.open, exact: true }).click();
    await page.getByRole("button", { name: T.folder }).click();
    await expect.poll(() => callsOf(page, "reveal_in_folder"), WAIT).toEqual([{ cmd: "reveal_in_folder", args: { path: "/home/me/Downloads/notes.pdf" } }]);
    expect(await callsOf(page, "open_path")).toEqual([{ cmd: "open_path", args: { path: "/home/me/Downloads/notes.pdf" } }]);
    await page.screenshot({ path: join(shots, `popup-complete-${language}.png`) });
    await page.mouse.move(0, 0);
    await page.clock.runFor(29_000);
    expect(await closedCount(page)).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(() => closedCount(page), WAIT).toBe(1);
    expect(await callsOf(page, "reject_transfer")).toEqual([]);
  });
});

function failedTransfer() {
  return {
    transfer_id: "t-fail",
    diagnosis: {
      title_key: "error.unknown.title",
      body_key: "error.unknown.body",
      params: {},
      actions: [{ type: "check_same_network" }, { type: "send_logs" }, { type: "open_settings" }, { type: "retry" }],
    },
    record: {
      code: "transport.all_failed",
      chain: ["send failed", "no route", "timed out"],
      journal: {
        entries: [
          { method: { type: "tcp_direct", addr: "198.18.0.12:7070" }, outcome: { type: "failed", code: "connect.timeout", detail: "" }, duration_ms: 1200 },
        ],
      },
    },
  };
}

describe.each(["en", "de"] as const)("popover and failures in %s", (language) => {
  const T = LANGS[language];

  it("the popover: header buttons, a focus polls at once, toasts, and the settings hand-over in order", async () => {
    rig = await suite.rig({ width: 360, height: 520 });
    const page = await rig.open(
      "?tray-popover=true",
      { "get_setting:language": { ok: language }, get_snapshot: { ok: snapshotReply({ display_name: "" }) }, send_diag_report: { ok: "r-1" } },
      { fakeClock: true, afterDouble: { script: popupWindow as (arg: never) => void, arg: { label: "tray-popover", origin: suite.origin() } } },
    );
    await expect.poll(() => page.locator(".device-name").textContent(), WAIT).toBe(language === "en" ? "Unknown" : "Unbekannt");
    const titles = await page.locator(".title-bar button").evaluateAll((list) => list.map((b) => b.getAttribute("title")));
    expect(titles).toEqual([T.openApp, T.close]);

    const polls = async () => (await callsOf(page, "get_snapshot")).length;
    await expect.poll(polls, WAIT).toBeGreaterThan(0);
    // Well inside the 2 s poll interval, past the 250 ms spacing of requests.
    await page.clock.runFor(1_000);
    const before = await polls();
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(polls, WAIT).toBe(before + 1);

    await dispatch(page, "transfer-auto-accepted", { offer: { file_name: "a.txt", sender_name: "Ann" } });
    await expect.poll(() => page.locator(".toast-message").count(), WAIT).toBe(1);

    await dispatch(page, "transfer-failed", failedTransfer());
    await expect.poll(() => page.locator(".diagnosis-card").count(), WAIT).toBe(1);
    const start = (await rig.calls(page)).length;
    await page.locator(".diagnosis-actions button").nth(1).click();
    await expect.poll(async () => (await rig!.calls(page)).slice(start).map((c) => `${c.cmd} ${JSON.stringify(c.args)}`), WAIT).toEqual([
      'plugin:window|show {"label":"main"}',
      'plugin:window|unminimize {"label":"main"}',
      'plugin:window|set_focus {"label":"main"}',
      'plugin:event|emit {"event":"show-settings-tab","payload":null}',
      'plugin:window|hide {"label":"tray-popover"}',
    ]);

    await page.locator(`.title-bar button[title="${T.close}"]`).click();
    await expect.poll(async () => (await callsOf(page, "plugin:window|hide")).length, WAIT).toBe(2);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `popover-${language}.png`) });
  });

  it("a failed transfer card: Send logs thanks in a toast; its details show the chain and the journal", async () => {
    rig = await suite.rig();
    const page = await rig.open("", {
      "get_setting:language": { ok: language },
      get_snapshot: { ok: snapshotReply() },
      send_diag_report: { ok: "r-42" },
    });
    await expect.poll(() => page.locator("[data-view=devices]").count(), WAIT).toBe(1);
    await dispatch(page, "transfer-failed", failedTransfer());
    await page.locator(".diagnosis-actions button", { hasText: T.sendLogs }).click();
    await expect.poll(() => page.locator(".toast-message").allTextContents(), WAIT).toContain(T.sentToast);
    await page.getByRole("button", { name: new RegExp(`^${T.details}`) }).click();
    await expect.poll(() => page.locator(".diagnosis-chain").allTextContents(), WAIT).toEqual(["send failed", "↳ no route", "↳ timed out"]);
    const lefts = await page.locator(".diagnosis-chain").evaluateAll((list) => list.map((e) => e.getBoundingClientRect().left));
    expect([lefts[1]! - lefts[0]!, lefts[2]! - lefts[0]!]).toEqual([8, 16]);
    expect(await page.locator(".diagnosis-attempt").allTextContents()).toEqual(["tcp_direct 198.18.0.12:7070 → failed (connect.timeout) · 1200 ms"]);
    expect(await page.locator(".diagnosis-advisory").count()).toBe(1);
    expect(await callsOf(page, "get_transfer_failure")).toEqual([]);
  });
});

const NOW_S = Date.parse("2026-01-05T09:00:00Z") / 1000;

function historyRow(id: string, fileName: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    direction: "incoming",
    peer_name: "Ann",
    file_name: fileName,
    file_size: 1000,
    status: "completed",
    started_at: NOW_S - 600,
    completed_at: NOW_S - 590,
    save_path: `/fixtures/${fileName}`,
    ...extra,
  };
}

describe.each(["en", "de"] as const)("history and the file-manager step in %s", (language) => {
  const T = LANGS[language];

  it("history with previews from served files, the options menu and the clear confirmation by keyboard", async () => {
    rig = await suite.rig({ width: 380, height: 900 });
    if (!servedFiles.has("/fixtures/clip.mp4")) {
      const recorder = await rig.context.newPage();
      servedFiles.set("/fixtures/clip.mp4", { type: "video/mp4", body: await recordedVideo(recorder) });
      await recorder.close();
    }
    const rows = [
      historyRow("pic", "pic.png"),
      historyRow("broken", "broken.png"),
      historyRow("clip", "clip.mp4"),
      historyRow("tone", "tone.wav"),
      historyRow("page", "page.pdf"),
      historyRow("broken-pdf", "broken.pdf"),
      historyRow("failed", "lost.zip", { status: "failed", save_path: null, diagnosis_json: JSON.stringify({ title_key: "error.unknown.title", actions: [] }) }),
    ];
    const page = await rig.open(
      "",
      { "get_setting:language": { ok: language }, get_snapshot: { ok: snapshotReply() }, get_transfer_history: { ok: rows } },
      { fakeClock: true, afterDouble: { script: popupWindow as (arg: never) => void, arg: { label: "main", origin: suite.origin() } } },
    );
    await page.locator(".tab-button").nth(1).click();
    await expect.poll(() => page.locator(".history-row").count(), WAIT).toBe(7);
    await expect.poll(() => page.locator("[data-preview=image]").count(), WAIT).toBe(1);
    expect(await page.locator("[data-row-id=broken] [data-preview]").count()).toBe(0);
    await expect.poll(() => page.locator("[data-row-id=broken-pdf] [data-preview]").count(), WAIT).toBe(0);
    // The PDF's page is drawn by the worker: its rectangle's colour is on the canvas, the
    // page's white around it, and the canvas keeps the page's 2:1 shape. The renderer
    // paces its work by animation frames, which run on the page's paused clock.
    await expect
      .poll(
        async () =>
          (await page.clock.runFor(50)) ??
          page.locator("[data-row-id=page] [data-preview=pdf]").evaluate((e, colour) => {
            const canvas = e as HTMLCanvasElement;
            if (canvas.dataset.drawn !== "true") return null;
            const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
            let inColour = 0;
            let white = 0;
            for (let i = 0; i < data.length; i += 4) {
              const near = (c: number[]) => c.every((v, k) => Math.abs(data[i + k]! - v) <= 3);
              if (near(colour)) inColour += 1;
              else if (near([255, 255, 255])) white += 1;
            }
            const pixels = data.length / 4;
            return { shape: Math.round(canvas.width / canvas.height), colour: inColour > pixels / 3, white: white > pixels / 10 };
          }, PDF_COLOUR),
        WAIT,
      )
      .toEqual({ shape: 2, colour: true, white: true });
    await expect.poll(() => page.locator("[data-preview=image]").evaluate((e) => (e as HTMLImageElement).naturalWidth), WAIT).toBeGreaterThan(0);
    await expect.poll(() => page.locator("[data-preview=video]").evaluate((e) => (e as HTMLVideoElement).readyState), WAIT).toBeGreaterThanOrEqual(1);
    // Some bar of the waveform is painted in its colour.
    await expect
      .poll(
        () =>
          page.locator("[data-preview=audio]").evaluate((e) => {
            const canvas = e as HTMLCanvasElement;
            const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
            // A pixel wholly inside a bar, as near its colour as 8-bit alpha allows.
            for (let i = 0; i < data.length; i += 4) {
              if (data[i + 3] === 217) return [data[i]! - 99, data[i + 1]! - 102, data[i + 2]! - 241].map((d) => Math.abs(d) <= 2);
            }
            return [];
          }),
        WAIT,
      )
      .toEqual([true, true, true]);
    const picture = await page.locator("[data-preview=image]").boundingBox();
    expect(picture!.height).toBeLessThanOrEqual(128);
    expect(await page.locator("[data-row-id=failed] .history-failure").count()).toBe(1);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `history-${language}.png`) });

    await page.locator(".history-options-button").click();
    await expect.poll(() => page.locator(".history-menu").count(), WAIT).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".history-menu").count(), WAIT).toBe(0);
    await page.locator(".history-options-button").click();
    await page.getByRole("menuitem", { name: T.clear }).click();
    await expect.poll(() => page.locator(".modal-title").textContent(), WAIT).toBe(T.clear);
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(T.confirm);
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "clear_transfer_history"), WAIT).toHaveLength(1);
    await expect.poll(() => page.locator(".history-empty-title").textContent(), WAIT).toBe(T.empty);
    expect(await page.locator(".history-options-button").count()).toBe(0);
  });

  const manager = (kind: string, state: string) => ({ kind, state: { state }, can_install: true, running: false });
  it.each([
    ["dark", "nautilus", { primary: "nautilus", managers: [manager("nautilus", "not_installed")] }, [53, 132, 228]],
    ["light", "thunar", { primary: "thunar", managers: [manager("thunar", "not_installed")] }, [82, 148, 226]],
    ["dark", "generic", { primary: null, managers: [] }, [74, 80, 104]],
    ["light", "generic", { primary: null, managers: [] }, [228, 231, 238]],
  ] as const)("the step in the %s theme draws the %s picture with its highlight at the entry's centre", async (theme, kind, status, colour) => {
    rig = await suite.rig();
    const installed = { primary: status.primary, managers: status.managers.map((m) => ({ ...m, state: { state: "installed", scope: "user" } })) };
    const page = await rig.open(
      "",
      {
        "get_setting:language": { ok: language },
        get_snapshot: { ok: snapshotReply() },
        fm_integration_status: { ok: status },
        fm_integration_install: { ok: installed },
      },
      { storage: { onboarded: "true", theme } },
    );
    await expect.poll(() => page.locator("canvas.context-menu-picture").getAttribute("data-picture"), WAIT).toBe(kind);
    expect(await page.locator(".fm-body strong").textContent()).toBe(T.entry);
    const box = await page.locator("canvas.context-menu-picture").boundingBox();
    expect(box!.height).toBe(180);
    const entry = pictureLayout(kind, language === "de").entry;
    const probe = await page.locator("canvas.context-menu-picture").evaluate(
      (e, at) => Array.from((e as HTMLCanvasElement).getContext("2d")!.getImageData(at.x, at.y, 1, 1).data.slice(0, 3)),
      { x: entry.x + 3, y: ENTRY_CENTRE_Y },
    );
    expect(probe).toEqual(colour);
    await page.screenshot({ path: join(shots, `fm-step-${kind}-${theme}-${language}.png`) });
    if (kind === "generic") {
      expect(await page.locator(".fm-buttons button").allTextContents()).toEqual([language === "en" ? "Got it" : germanTexts().gotIt]);
      return;
    }
    await page.getByRole("button", { name: T.addToMenu }).click();
    await expect.poll(() => page.locator(".fm-installed").count(), WAIT).toBe(1);
    expect(await callsOf(page, "fm_integration_install")).toEqual([{ cmd: "fm_integration_install", args: { kind, language } }]);
  });
});
