// The incoming popups, the tray popover, a failure's explanation, the history with its
// previews and the file-manager step in Chromium, in English and German, against the
// recording double; the page clock drives every countdown.
import { readFile } from "node:fs/promises";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, dispatch, dist, servedFiles, snapshotReply, type Answers, type Call, type Rig } from "./harness";
import { wavTone } from "./fixtures";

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
} as const;

function germanTexts(): Record<keyof typeof KEYS, string> {
  const de = JSON.parse(readFileSync(join(import.meta.dirname, "../../../../../shared/i18n/de.json"), "utf8")) as Record<string, string>;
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

beforeAll(async () => {
  servedFiles.set("/fixtures/pic.png", { type: "image/png", body: await readFile(join(dist, "logo.png")) });
  servedFiles.set("/fixtures/broken.png", { type: "image/png", body: Buffer.from("not a picture at all") });
  servedFiles.set("/fixtures/tone.wav", { type: "audio/wav", body: wavTone(0.5, 8_000) });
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
