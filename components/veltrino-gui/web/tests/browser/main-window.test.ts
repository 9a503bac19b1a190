import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, snapshotReply, type Answers, type Rig } from "./harness";

const suite = browserSuite();
let rig: Rig | undefined;

const shots = process.env.VELTRINO_SCREENSHOT_DIR ?? join(import.meta.dirname, "../../test-output");


const WAIT = { timeout: 60_000, interval: 100 };

const text = (page: Page, selector: string) =>
  page.evaluate((s) => Array.from(document.querySelectorAll(s)).map((e) => (e.textContent ?? "").trim()).join(" "), selector);

function answers(language: string | null, snapshot: "failing" | "ok"): Answers {
  return {
    "get_setting:language": { ok: language },
    get_snapshot: snapshot === "failing" ? { err: "service not running" } : { ok: snapshotReply() },
  };
}

describe.each([
  ["en", "Connecting to background service…", "Devices History Settings", "Everyone"],
  ["de", "Verbinde mit background service…", "Geräte Verlauf Einstellungen", "Alle"],
])("the main window in %s", (language, connecting, tabs, visibility) => {
  it("connects, then shows header and tabs", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers(language, "failing"));
    await expect.poll(() => text(page, ".status-title"), WAIT).toBe(connecting);
    await rig.answer(page, "get_snapshot", { ok: snapshotReply() });
    await expect.poll(() => text(page, ".tab-button"), WAIT).toBe(tabs);
    expect(await text(page, ".product-name")).toBe("Veltrino");
    expect(await text(page, ".device-name")).toBe("Studio Desk");
    expect(await text(page, ".visibility")).toContain(visibility);
    expect(await text(page, ".device-meta")).toContain("Harbour");
  });

  it("shows the strip after 3 s of failures and the card with Retry after 30 s", async () => {
    rig = await suite.rig();
    const main = await rig.open("", answers(language, "ok"), { fakeClock: true });
    await expect.poll(() => text(main, ".tab-button"), WAIT).toBe(tabs);
    // The first snapshot arrived at the clock's start; from now on every fetch fails.
    await rig.answer(main, "get_snapshot", { err: "service not running" });
    await main.clock.runFor(2_500);
    expect(await main.locator(".status-strip").count()).toBe(0);
    await main.clock.runFor(1_000);
    await expect.poll(() => main.locator(".status-strip").count(), WAIT).toBe(1);
    expect(await text(main, ".status-strip")).toBe(language === "de" ? "Verbinde neu…" : "Reconnecting…");
    expect(await main.locator(".status-card").count()).toBe(0);
    await main.clock.runFor(27_000);
    await expect.poll(() => main.locator(".status-card").count(), WAIT).toBe(1);
    const retry = language === "de" ? "Erneut versuchen" : "Retry";
    expect(await text(main, ".status-card button")).toBe(retry);
    await rig.answer(main, "get_snapshot", { ok: snapshotReply() });
    await main.locator(".status-card button").click();
    await expect.poll(() => main.locator(".status-card").count(), WAIT).toBe(0);
    expect(await main.locator(".status-strip").count()).toBe(0);
  });
});

describe("windows follow each other", () => {
  it("a language change in one window turns a second one German", async () => {
    rig = await suite.rig();
    const first = await rig.open("", answers(null, "ok"));
    const second = await rig.open("", answers(null, "ok"));
    await expect.poll(() => text(second, ".tab-button"), WAIT).toBe("Devices History Settings");
    await first.evaluate(() =>
      (window as unknown as { __VELTRINO__: { emit: (e: string, p: unknown) => Promise<unknown> } }).__VELTRINO__.emit(
        "live-setting-changed",
        { key: "language", value: "de" },
      ),
    );
    await expect.poll(() => text(second, ".tab-button"), WAIT).toBe("Geräte Verlauf Einstellungen");
    await expect.poll(() => text(first, ".tab-button"), WAIT).toBe("Geräte Verlauf Einstellungen");
  });

  it("a theme pick recolours every window", async () => {
    rig = await suite.rig();
    const first = await rig.open("", answers(null, "ok"));
    const second = await rig.open("", answers(null, "ok"));
    const background = (page: Page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await expect.poll(() => text(second, ".tab-button"), WAIT).toBe("Devices History Settings");
    const before = await background(second);
    await first.evaluate(
      (pick) =>
        (window as unknown as { __VELTRINO__: { emit: (e: string, p: unknown) => Promise<unknown> } }).__VELTRINO__.emit(
          "theme-preference-changed",
          pick,
        ),
      before === "rgb(14, 14, 22)" ? "light" : "dark",
    );
    const after = before === "rgb(14, 14, 22)" ? "rgb(244, 244, 249)" : "rgb(14, 14, 22)";
    await expect.poll(() => background(second), WAIT).toBe(after);
    await expect.poll(() => background(first), WAIT).toBe(after);
  });
});

describe("keyboard", () => {
  it("Tab reaches the window buttons and the tabs; Enter and Space press them", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", "ok"));
    await expect.poll(() => text(page, ".tab-button"), WAIT).toBe("Devices History Settings");
    const reached: string[] = [];
    for (let i = 0; i < 11; i++) {
      await page.keyboard.press("Tab");
      reached.push(
        await page.evaluate(() => {
          const e = document.activeElement as HTMLElement | null;
          return e?.getAttribute("aria-label") ?? e?.textContent?.trim() ?? "";
        }),
      );
    }
    // The devices tab's own controls sit between the header and the tab bar.
    expect(reached.slice(0, 9)).toEqual([
      "Minimize",
      "Maximize",
      "Close",
      "Browse for files to send",
      "Browse for a folder to send",
      "Pair with PIN",
      "Devices",
      "History",
      "Settings",
    ]);

    await page.getByRole("button", { name: "History" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => text(page, "[aria-current=page]"), WAIT).toBe("History");
    await page.getByRole("button", { name: "Settings" }).focus();
    await page.keyboard.press("Space");
    await expect.poll(() => text(page, "[aria-current=page]"), WAIT).toBe("Settings");
    // The device line belongs to the devices tab only.
    expect(await page.locator(".device-line").count()).toBe(0);

    await page.getByRole("button", { name: "Minimize" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Close" }).focus();
    await page.keyboard.press("Space");
    await expect
      .poll(async () => (await rig!.calls(page)).filter((c) => c.cmd.startsWith("plugin:window|")), WAIT)
      .toEqual([
        { cmd: "plugin:window|minimize", args: { label: "main" } },
        { cmd: "plugin:window|close", args: { label: "main" } },
      ]);
  });
});

describe.each([
  [380, 580],
  [320, 480],
])("layout at %i×%i", (width, height) => {
  it("keeps header, tabs and device line inside the window without overlap", async () => {
    rig = await suite.rig({ width, height });
    const page = await rig.open("", {
      "get_setting:language": { ok: "de" },
      get_snapshot: {
        ok: snapshotReply({
          display_name: "Ein sehr langer Gerätename, der nicht in eine Zeile passt",
          visibility_expires_in_secs: 247.5,
          connectivity: "server_unreachable",
        }),
      },
    });
    await expect.poll(() => text(page, ".tab-button"), WAIT).toBe("Geräte Verlauf Einstellungen");
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `main-${width}x${height}.png`) });
    const boxes = await page.evaluate(() => {
      const box = (s: string) => {
        const r = document.querySelector(s)!.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
      };
      return {
        title: box(".title-bar"),
        line: box(".device-line"),
        name: box(".device-name"),
        tabs: box(".tab-bar"),
        buttons: Array.from(document.querySelectorAll(".tab-button")).map((b) => b.getBoundingClientRect().width),
        close: box(".window-close"),
        scrollWidth: document.documentElement.scrollWidth,
        badge: document.querySelector(".timer-badge")?.textContent?.trim(),
      };
    });
    expect(boxes.title.top).toBe(0);
    expect(boxes.title.bottom).toBe(48);
    expect(boxes.line.top).toBeGreaterThanOrEqual(boxes.title.bottom);
    expect(boxes.tabs.bottom).toBe(height);
    expect(boxes.tabs.top).toBeGreaterThan(boxes.line.bottom);
    expect(boxes.close.right).toBeLessThanOrEqual(width);
    expect(boxes.name.right).toBeLessThanOrEqual(width);
    expect(boxes.scrollWidth).toBe(width);
    expect(new Set(boxes.buttons.map(Math.round)).size).toBe(1);
    expect(boxes.badge).toBe("4:07");
  });
});
