// The first-run flow with its tour, and the settings tab, in Chromium against the
// recording double: the whole flow in English and German, the tab from its reads, a
// refused write rolled back with its toast, the language reaching a second page, the
// confirmation dialog and the tour by keyboard, and the popup anchors by arrow keys.
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, snapshotReply, type Answers, type Call, type Rig } from "./harness";

const suite = browserSuite();
let rig: Rig | undefined;

const shots = process.env.VELTRINO_SCREENSHOT_DIR ?? join(import.meta.dirname, "../../test-output");
const WAIT = { timeout: 60_000, interval: 100 };
const catalogues = process.env.VELTRINO_I18N_DIR ?? resolve(import.meta.dirname, "../../../../../shared/i18n");
const CATALOGUE: Record<"en" | "de", Record<string, string>> = {
  en: JSON.parse(readFileSync(join(catalogues, "en.json"), "utf8")),
  de: JSON.parse(readFileSync(join(catalogues, "de.json"), "utf8")),
};

const PAIRED = "d4d4d4d4-0000-4000-8000-00000000000d";

const STEP_TEXTS = {
  en: {
    intro: "Tap a device to send",
    name: "Name this device",
    look: "Choose your look",
    dark: "Dark",
    who: "Who can see this device?",
    account: "Sign in for more",
    files: "Where should files go?",
    summary: "You're all set",
  },
  de: {
    intro: "Tippe ein Gerät an zum Senden",
    name: "Benenne dieses Gerät",
    look: "Wähle dein Aussehen",
    dark: "Dunkel",
    who: "Wer darf dieses Gerät sehen?",
    account: "Melde dich an für mehr",
    files: "Wohin mit den Dateien?",
    summary: "Alles bereit",
  },
};

const callsOf = async (page: Page, cmd: string): Promise<Call[]> => (await rig!.calls(page)).filter((c) => c.cmd === cmd);
const settingWrites = async (page: Page, key: string) =>
  (await callsOf(page, "set_setting")).filter((c) => c.args.key === key).map((c) => c.args.value);
const title = (page: Page) => page.evaluate(() => document.querySelector(".onboarding-title")?.textContent ?? "");
const box = (page: Page, selector: string) =>
  page.evaluate((s) => {
    const r = document.querySelector(s)!.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width };
  }, selector);
const focusedText = (page: Page) => page.evaluate(() => (document.activeElement?.textContent ?? "").trim());
const toastTexts = (page: Page) =>
  page.evaluate(() => Array.from(document.querySelectorAll(".toast")).map((e) => (e.textContent ?? "").trim()).join(" | "));

async function shot(page: Page, name: string) {
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

async function bubbleInsideWindow(page: Page) {
  const b = await box(page, ".tour-bubble");
  expect(b.left).toBeGreaterThanOrEqual(0);
  expect(b.top).toBeGreaterThanOrEqual(0);
  expect(b.right).toBeLessThanOrEqual(380);
  expect(b.bottom).toBeLessThanOrEqual(580);
}

describe("the first-run flow", () => {
  it.each(["en", "de"] as const)("runs from the first page to the end of the tour in %s", async (language) => {
    const texts = STEP_TEXTS[language];
    const c = CATALOGUE[language];
    rig = await suite.rig();
    const answers: Answers = {
      "get_setting:language": { ok: language },
      "get_setting:ask_save_location": { ok: "true" },
      get_snapshot: { ok: snapshotReply({ display_name: "Studio Desk" }) },
      "plugin:dialog|open": { ok: "/home/ann/Incoming" },
    };
    const page = await rig.open("", answers, { storage: {} });
    const button = (name: string) => page.getByRole("button", { name, exact: true });

    await expect.poll(() => title(page), WAIT).toBe(texts.intro);
    for (let i = 0; i < 3; i += 1) await button(c["common.next"]!).click();
    await button(c["onboarding.setUpThisDevice"]!).click();

    await expect.poll(() => title(page), WAIT).toBe(texts.name);
    const field = page.getByRole("textbox", { name: texts.name });
    await expect.poll(() => field.inputValue(), WAIT).toBe("Studio Desk");
    const card = await box(page, ".onboarding-card");
    expect(card.width).toBeLessThanOrEqual(340);
    await field.fill("   ");
    expect(await button(c["common.continue"]!).isDisabled()).toBe(true);
    await field.fill("  Ann's Desk  ");
    await button(c["common.continue"]!).click();

    await expect.poll(() => title(page), WAIT).toBe(texts.look);
    expect(await settingWrites(page, "display_name")).toEqual(["Ann's Desk"]);
    expect(await page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    await page.getByRole("button", { name: new RegExp(`^${texts.dark}`) }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.getAttribute("data-theme")), WAIT).toBe(null);
    await button(c["common.continue"]!).click();

    await expect.poll(() => title(page), WAIT).toBe(texts.who);
    await button(c["common.continue"]!).click();
    await expect.poll(() => title(page), WAIT).toBe(texts.account);
    expect((await callsOf(page, "set_visibility")).map((call) => call.args)).toEqual([{ mode: "everyone" }]);
    await shot(page, `onboarding-account-${language}`);
    await button(c["onboarding.skipForNow"]!).click();

    await expect.poll(() => title(page), WAIT).toBe(texts.files);
    await expect.poll(() => page.getByRole("checkbox").isChecked(), WAIT).toBe(true);
    await button(c["onboarding.chooseSaveFolder"]!).click();
    await expect.poll(() => settingWrites(page, "save_dir"), WAIT).toEqual(["/home/ann/Incoming"]);
    await expect.poll(() => page.locator(".folder-button").textContent(), WAIT).toContain("/home/ann/Incoming");
    await button(c["onboarding.useDefaultFolder"]!).click();

    // The file-manager step: no file manager is known here, so it only says so.
    await expect.poll(() => page.locator("[data-view=file-manager]").getAttribute("data-ending"), WAIT).toBe("unavailable");
    await button(c["fileManager.gotIt"]!).click();

    await expect.poll(() => title(page), WAIT).toBe(texts.summary);
    expect(await settingWrites(page, "ask_save_location")).toEqual([]);
    expect(await settingWrites(page, "save_dir")).toEqual(["/home/ann/Incoming"]);
    expect(await page.evaluate(() => localStorage.getItem("fileManagerIntroSeen"))).toBe("true");
    await button(c["onboarding.startUsingApp"]!).click();

    // The tour: the device list near the top, the drop zone at the bottom, and no card.
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-placement")), WAIT).toBe("below");
    expect(await page.evaluate(() => localStorage.getItem("onboarded"))).toBe("true");
    await bubbleInsideWindow(page);
    await shot(page, `tour-below-${language}`);
    await button(c["common.next"]!).click();
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-step")), WAIT).toBe("drop-zone");
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-placement")), WAIT).toBe("above");
    await bubbleInsideWindow(page);
    // The spotlight glides for half a second; its end box is its style.
    const spotTop = await page.evaluate(() => parseFloat((document.querySelector(".tour-spotlight") as HTMLElement).style.top));
    const dropTop = await page.evaluate(() => document.querySelector("[data-tutorial=drop-zone]")!.getBoundingClientRect().top);
    expect(spotTop).toBe(dropTop - 8);
    await expect.poll(async () => (await box(page, ".tour-bubble")).bottom <= spotTop - 12 + 0.5, WAIT).toBe(true);
    await shot(page, `tour-above-${language}`);
    await button(c["common.next"]!).click();
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-step")), WAIT).toBe("device-card");
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-placement")), WAIT).toBe("centred");
    expect(await page.locator(".tour-dim").count()).toBe(1);
    await bubbleInsideWindow(page);
    await shot(page, `tour-centred-${language}`);
    await button(c["common.done"]!).click();
    await expect.poll(() => page.locator(".tour").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("onboarded"))).toBe("true");
  });

  it("the tour keeps Tab inside its bubble, takes Enter, and Escape ends it", async () => {
    rig = await suite.rig();
    const page = await rig.open("", { get_snapshot: { ok: snapshotReply() } }, { storage: {} });
    // Past the flow by keyboard-free clicks; the tour is what this case is about.
    await expect.poll(() => title(page), WAIT).toBe("Tap a device to send");
    for (let i = 0; i < 3; i += 1) await page.getByRole("button", { name: "Next", exact: true }).click();
    await page.getByRole("button", { name: "Set up this device" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Continue" }).click();
    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("button", { name: "Use the default folder" }).click();
    await page.getByRole("button", { name: "Got it" }).click();
    await page.getByRole("button", { name: "Start using Veltrino" }).click();

    await expect.poll(() => focusedText(page), WAIT).toBe("Skip");
    await page.keyboard.press("Tab");
    expect(await focusedText(page)).toBe("Next");
    await page.keyboard.press("Tab");
    expect(await focusedText(page)).toBe("Skip");
    await page.keyboard.press("Shift+Tab");
    expect(await focusedText(page)).toBe("Next");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.evaluate(() => document.querySelector(".tour")?.getAttribute("data-step")), WAIT).toBe("drop-zone");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".tour").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("onboarded"))).toBe("true");
  });
});

function settingsAnswers(language: string, more: Answers = {}): Answers {
  return {
    "get_setting:language": { ok: language },
    "get_setting:show_popup": { ok: "TRUE" },
    "get_setting:play_sound": { ok: "false" },
    "get_setting:transfer_timeout": { ok: "45" },
    get_autostart: { ok: false },
    auth_status: { ok: { signed_in: false, email: null, user_id: null } },
    get_popup_placement: { ok: { anchor: "top_right", offset_x: 20, offset_y: 20 } },
    get_snapshot: {
      ok: snapshotReply({
        paired_devices: [{ device_id: PAIRED, display_name: "Lab Tablet", platform: "android", paired_at: 0, auto_accept: false }],
      }),
    },
    ...more,
  };
}

async function openSettings(page: Page, label: string) {
  await page.getByRole("button", { name: label, exact: true }).click();
  await expect.poll(() => page.locator("[data-view=settings] .settings-title").count(), WAIT).toBe(1);
}

const switchState = (page: Page, name: string) => page.getByRole("switch", { name, exact: true }).getAttribute("aria-checked");

describe("the settings tab", () => {
  it("shows its reads, rolls a refused write back with its toast and confirms an accepted one", async () => {
    rig = await suite.rig();
    const page = await rig.open("", settingsAnswers("fr", { set_setting: { err: "database is locked" } }));
    await openSettings(page, "Settings");
    const popups = "Pop up over other apps";
    await expect.poll(() => switchState(page, popups), WAIT).toBe("true");
    expect(await switchState(page, "Play sounds")).toBe("false");
    expect(await switchState(page, "Ask where to save")).toBe("false");
    expect(await page.getByRole("button", { name: "System", exact: true, pressed: true }).count()).toBe(2);
    for (const seconds of ["30s", "60s", "120s"]) {
      expect(await page.getByRole("button", { name: seconds }).getAttribute("aria-pressed")).toBe("false");
    }
    expect(await page.locator("#settings-save-dir").inputValue()).toBe("~/Downloads");
    await page.locator("#settings-save-dir").focus();
    await page.locator("#settings-device-name").focus();
    expect(await settingWrites(page, "save_dir")).toEqual([]);

    await page.getByRole("switch", { name: popups }).click();
    await expect.poll(() => toastTexts(page), WAIT).toContain("Couldn't save the change");
    expect(await switchState(page, popups)).toBe("true");
    expect(await settingWrites(page, "show_popup")).toEqual(["false"]);
    await shot(page, "settings-refused-en");

    await rig.answer(page, "set_setting", { ok: null });
    await page.getByRole("switch", { name: "Play sounds" }).click();
    await expect.poll(() => toastTexts(page), WAIT).toContain("Saved");
    expect(await switchState(page, "Play sounds")).toBe("true");
    expect(await settingWrites(page, "play_sound")).toEqual(["true"]);
  });

  it("Deutsch turns a second page German and confirms with Gespeichert", async () => {
    rig = await suite.rig();
    const first = await rig.open("", settingsAnswers("en"));
    const second = await rig.open("", settingsAnswers("en"));
    await openSettings(first, "Settings");
    await first.getByRole("button", { name: "Deutsch", exact: true }).click();
    await expect.poll(() => toastTexts(first), WAIT).toContain("Gespeichert");
    expect(await settingWrites(first, "language")).toEqual(["de"]);
    await expect.poll(() => second.locator(".tab-button").allTextContents(), WAIT).toContain(CATALOGUE.de["nav.settings"]);
    await openSettings(second, CATALOGUE.de["nav.settings"]!);
    await expect.poll(() => second.locator(".settings-title").textContent(), WAIT).toBe(CATALOGUE.de["settings.title"]);
    await shot(second, "settings-de");
  });

  it("the paired-device confirmation wraps Tab, Escape keeps and gives the focus back, Enter removes", async () => {
    rig = await suite.rig();
    const page = await rig.open("", settingsAnswers("en"));
    await openSettings(page, "Settings");
    const remove = page.getByRole("button", { name: "Remove paired device" });
    await expect.poll(() => page.locator(`[data-paired-id="${PAIRED}"]`).textContent(), WAIT).toContain("Paired");
    expect((await page.locator(`[data-paired-id="${PAIRED}"] .settings-note`).textContent())?.trim()).toBe("Paired");
    await remove.click();
    await expect.poll(() => page.getByRole("dialog", { name: "Remove paired device?" }).count(), WAIT).toBe(1);
    expect(await focusedText(page)).toBe("Keep");
    await page.keyboard.press("Tab");
    expect(await focusedText(page)).toBe("Remove");
    await page.keyboard.press("Tab");
    expect(await focusedText(page)).toBe("Keep");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("dialog").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Remove paired device");
    expect(await callsOf(page, "remove_pairing")).toEqual([]);

    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("dialog").count(), WAIT).toBe(1);
    await page.keyboard.press("Shift+Tab");
    expect(await focusedText(page)).toBe("Remove");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "remove_pairing")).map((c) => c.args), WAIT).toEqual([{ deviceId: PAIRED }]);
    await expect.poll(() => toastTexts(page), WAIT).toContain("Removed paired device");
  });

  it("the popup anchors move by arrow keys with the offset rules", async () => {
    rig = await suite.rig();
    const page = await rig.open("", settingsAnswers("en"));
    await openSettings(page, "Settings");
    const checked = () => page.locator(".anchor-button[aria-checked=true]").getAttribute("aria-label");
    await expect.poll(checked, WAIT).toBe(CATALOGUE.en["settings.popupPosition.anchor.top_right"]);
    await page.locator(".anchor-button[aria-checked=true]").focus();
    await page.keyboard.press("ArrowLeft");
    await expect.poll(checked, WAIT).toBe(CATALOGUE.en["settings.popupPosition.anchor.top_center"]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-checked"))).toBe("true");
    expect(await page.getByRole("textbox", { name: "Horizontal" }).inputValue()).toBe("0");
    await page.getByRole("button", { name: "Decrease Horizontal" }).click();
    expect(await page.getByRole("textbox", { name: "Horizontal" }).inputValue()).toBe("-5");
    await page.locator(".anchor-button[aria-checked=true]").focus();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await expect.poll(checked, WAIT).toBe(CATALOGUE.en["settings.popupPosition.anchor.bottom_left"]);
    expect(await page.getByRole("textbox", { name: "Horizontal" }).inputValue()).toBe("20");
    await page.getByRole("textbox", { name: "Vertical" }).fill("5000");
    expect(await page.getByRole("textbox", { name: "Vertical" }).inputValue()).toBe("1000");
    await expect
      .poll(async () => (await callsOf(page, "set_popup_placement")).at(-1)?.args, WAIT)
      .toEqual({ placement: { anchor: "bottom_left", offset_x: 20, offset_y: 1000 } });
    await shot(page, "settings-popup-position-en");
  });

  it("while signed in: contacts, grouped own devices with the group confirmation, and a refused self-add", async () => {
    rig = await suite.rig();
    const desk = (id: string, app: string) => ({ id, display_name: "Desk", platform: "windows", app });
    const page = await rig.open(
      "",
      settingsAnswers("en", {
        auth_status: { ok: { signed_in: true, email: "ann@example.org", user_id: "u-ann" } },
        get_contacts: { ok: [{ user_id: "u-bo", email: "bo@example.org", auto_trust: false }] },
        get_my_devices: {
          ok: [desk("1", "share"), desk("2", "paste"), { id: "3", display_name: "Den", platform: "linux", app: "share" }, { id: "4", display_name: "Den", platform: "linux", app: "share" }],
        },
        search_contact: { ok: { user_id: "u-ann", email: "ann@example.org" } },
        add_contact: { err: "account service: cannot add self as contact" },
        remove_my_device: { ok: null },
      }),
    );
    await openSettings(page, "Settings");
    await expect.poll(() => page.locator("[data-group]").allTextContents(), WAIT).toEqual([
      expect.stringContaining("DeskVeltrino · Slatebox"),
      expect.stringContaining("Den ×2Veltrino"),
    ]);
    expect(await page.locator("[data-contact]").allTextContents()).toEqual([expect.stringContaining("bo@example.org")]);

    await page.getByRole("textbox", { name: "" }).and(page.locator("[placeholder='Email address']")).fill("ann@example.org");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => page.locator(".inline-error").allTextContents(), WAIT).toEqual([
      expect.stringContaining("You can't add yourself as a contact."),
    ]);

    await page.locator('[data-group="Den linux"]').getByRole("button", { name: "Remove device" }).click();
    await expect
      .poll(() => page.getByRole("dialog").textContent(), WAIT)
      .toContain(CATALOGUE.en["settings.linkedDevices.confirmMessageGroup"]!.replace("{count}", "2").replace("{device}", "Den"));
    await page.getByRole("dialog").getByRole("button", { name: "Remove", exact: true }).click();
    await expect.poll(async () => (await callsOf(page, "remove_my_device")).map((c) => c.args.deviceId).sort(), WAIT).toEqual(["3", "4"]);
    await expect.poll(() => toastTexts(page), WAIT).toContain("Device removed");
    expect(await page.locator("[data-group]").count()).toBe(1);
  });

  it("a refused file-manager install shows its reason inline and the freshly read entry", async () => {
    rig = await suite.rig();
    const report = (nautilus: unknown) => ({
      primary: "nautilus",
      managers: [
        { kind: "nautilus", state: nautilus, can_install: true, can_remove: true, running: false },
        { kind: "dolphin", state: { state: "installed", scope: "system" }, can_install: true, can_remove: true, running: false },
      ],
    });
    const page = await rig.open(
      "",
      settingsAnswers("en", {
        fm_integration_status: { ok: report({ state: "not_installed" }) },
        fm_integration_install: { err: "scripts folder is read-only" },
      }),
    );
    await openSettings(page, "Settings");
    const toggles = page.getByRole("switch", { name: "Show 'Send with Veltrino' in the file manager" });
    await expect.poll(() => toggles.count(), WAIT).toBe(2);
    expect(await toggles.nth(1).isDisabled()).toBe(true);
    expect(await toggles.nth(1).getAttribute("aria-checked")).toBe("true");
    const rowTexts = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll(".toggle-row"))
          .filter((row) => row.querySelector("[role=switch]")?.getAttribute("aria-label")?.startsWith("Show 'Send with"))
          .map((row) => row.textContent ?? ""),
      );
    expect((await rowTexts())[1]).toContain(
      `${CATALOGUE.en["fileManager.name.dolphin"]} - ${CATALOGUE.en["settings.fileHandling.fileManagerSystem"]}`,
    );
    await rig.answer(page, "fm_integration_status", { ok: report({ state: "installed", scope: "user" }) });
    await toggles.nth(0).click();
    await expect.poll(() => page.locator(".inline-error").textContent(), WAIT).toBe("Couldn't add it: scripts folder is read-only");
    await expect.poll(() => toggles.nth(0).getAttribute("aria-checked"), WAIT).toBe("true");
    expect((await callsOf(page, "fm_integration_install")).map((c) => c.args)).toEqual([{ kind: "nautilus", language: "en" }]);
    expect(await toastTexts(page)).toBe("");
  });
});
