// The devices tab in Chromium against the recording double: sections, sending by click,
// queue and drop, dialogs and their focus, paste, PIN pairing, offers on the page clock,
// the keyboard, and the layout at the smallest window.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { browserSuite, dispatch, snapshotReply, type Answers, type Call, type Rig } from "./harness";

const suite = browserSuite();
let rig: Rig | undefined;

const shots = process.env.VELTRINO_SCREENSHOT_DIR ?? join(import.meta.dirname, "../../test-output");
const WAIT = { timeout: 60_000, interval: 100 };


const ALPHA = "a1a1a1a1-0000-4000-8000-00000000000a";
const BRAVO = "b2b2b2b2-0000-4000-8000-00000000000b";
const OWN = "c3c3c3c3-0000-4000-8000-00000000000c";

function device(id: string, name: string, extra: Record<string, unknown> = {}) {
  return { id, display_name: name, source: "local", own_device: false, platform: "linux", device_type: "desktop", paired: false, ...extra };
}

function outgoing(id: string, peer: string, state: unknown = "Transferring") {
  return {
    transfer_id: id,
    state,
    bytes_transferred: 1024,
    bytes_confirmed: 1024,
    total_bytes: 4096,
    chunks_acked: 1,
    total_chunks: 4,
    speed_bps: 0,
    elapsed: 1,
    incoming: false,
    peer_device_id: peer,
    current_file_index: 1,
    total_files: 1,
  };
}

function snapshot(devices: unknown[], transfers: unknown[] = [], offers: unknown[] = [], extra: Record<string, unknown> = {}) {
  return snapshotReply({
    devices,
    modules: [{ module: "share", payload: { active_transfers: transfers, pending_offers: offers } }],
    ...extra,
  });
}

function answers(language: string, snap: unknown, more: Answers = {}): Answers {
  return { "get_setting:language": { ok: language }, get_snapshot: { ok: snap }, ...more };
}

const text = (page: Page, selector: string) =>
  page.evaluate((s) => Array.from(document.querySelectorAll(s)).map((e) => (e.textContent ?? "").trim()).join(" | "), selector);

const callsOf = async (page: Page, cmd: string): Promise<Call[]> => (await rig!.calls(page)).filter((c) => c.cmd === cmd);

const card = (page: Page, id: string) => page.locator(`[data-device-id="${id}"]`);

const focusedLabel = (page: Page) =>
  page.evaluate(() => {
    const e = document.activeElement as HTMLElement | null;
    return e?.getAttribute("aria-label") ?? e?.getAttribute("placeholder") ?? e?.textContent?.trim() ?? "";
  });

const TEXTS = {
  en: {
    own: "Your Devices",
    nearby: "Nearby",
    scanning: "Scanning for devices…",
    none: "No devices found yet",
    sentTwo: "Sent to 2 devices · tap another to send again",
    cancelTitle: "Cancel transfer?",
    sendText: "Send Text",
  },
  de: {
    own: "Deine Geräte",
    nearby: "In der Nähe",
    scanning: "Suche nach Geräten…",
    none: "Noch keine Geräte gefunden",
    sentTwo: "An 2 Geräte gesendet · tippe auf ein weiteres, um erneut zu senden",
    cancelTitle: "Übertragung abbrechen?",
    sendText: "Text senden",
  },
} as const;

describe.each(["en", "de"] as const)("the devices tab in %s", (language) => {
  const words = TEXTS[language];

  it("shows own and nearby sections, and the empty state turns 10 s after the start", async () => {
    rig = await suite.rig();
    const full = await rig.open(
      "",
      answers(language, snapshot([device(ALPHA, "Alpha"), device(OWN, "Own Laptop", { own_device: true }), device(BRAVO, "Bravo")])),
    );
    await expect.poll(() => text(full, ".section-title"), WAIT).toBe(`${words.own} | ${words.nearby}2`);
    expect(await text(full, "[data-section=own] .device-card-name")).toBe("Own Laptop");
    expect(await text(full, "[data-section=nearby] .device-card-name")).toBe("Alpha | Bravo");
    expect(await full.locator('[data-tutorial="device-card"]').getAttribute("data-device-id")).toBe(ALPHA);

    const empty = await rig.open("", answers(language, snapshot([])), { fakeClock: true });
    await expect.poll(() => text(empty, ".empty-text"), WAIT).toBe(words.scanning);
    await empty.clock.runFor(9_000);
    expect(await text(empty, ".empty-text")).toBe(words.scanning);
    await empty.clock.runFor(1_000);
    await expect.poll(() => text(empty, ".empty-text"), WAIT).toBe(words.none);
  });

  it("a queue sent to two devices counts them", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers(language, snapshot([device(ALPHA, "Alpha"), device(BRAVO, "Bravo")])));
    await expect.poll(() => card(page, BRAVO).count(), WAIT).toBe(1);
    await dispatch(page, "share-files", { paths: ["/home/me/a.png", "/home/me/b.pdf"] });
    await expect.poll(() => page.locator(".drop-zone").getAttribute("data-state"), WAIT).toBe("files");
    await card(page, ALPHA).click();
    await card(page, BRAVO).click();
    await expect.poll(() => text(page, ".drop-zone-subtitle"), WAIT).toBe(words.sentTwo);
    // Until a snapshot shows the transfer or a newer one comes, a click on a device just
    // sent to does nothing.
    await card(page, ALPHA).click();
    expect(await page.locator(".modal-card").count()).toBe(0);
    const sends = await callsOf(page, "send_files");
    expect(sends.map((c) => c.args)).toEqual([
      { filePaths: ["/home/me/a.png", "/home/me/b.pdf"], deviceId: ALPHA },
      { filePaths: ["/home/me/a.png", "/home/me/b.pdf"], deviceId: BRAVO },
    ]);
  });

  it("a busy card opens the cancel confirmation, which cancels that transfer", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers(language, snapshot([device(ALPHA, "Alpha")], [outgoing("t-9", ALPHA)])));
    await expect.poll(() => card(page, ALPHA).getAttribute("class"), WAIT).toContain("card-sending");
    await card(page, ALPHA).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => text(page, ".modal-title"), WAIT).toBe(words.cancelTitle);
    // Escape and the backdrop keep the transfer and give the focus back to the card.
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".modal-card").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.deviceId)).toBe(ALPHA);
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".modal-card").count(), WAIT).toBe(1);
    // The first control has the focus; Tab from the last wraps to it.
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("button-secondary");
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("button-danger");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("button-secondary");
    await page.mouse.click(5, 5);
    await expect.poll(() => page.locator(".modal-card").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.deviceId)).toBe(ALPHA);
    expect(await callsOf(page, "cancel_transfer")).toEqual([]);
    await card(page, ALPHA).click();
    await expect.poll(() => page.locator(".modal-card").count(), WAIT).toBe(1);
    await page.locator(".cancel-dialog .button-danger").click();
    await expect.poll(() => callsOf(page, "cancel_transfer"), WAIT).toEqual([{ cmd: "cancel_transfer", args: { transferId: "t-9" } }]);
    expect(await page.locator(".modal-card").count()).toBe(0);
    expect(await callsOf(page, "send_files")).toEqual([]);
  });

  it("the text dialog sends the trimmed text with Ctrl+Enter, and Escape closes it where focus was", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers(language, snapshot([device(ALPHA, "Alpha")]), { send_text: { ok: null } }));
    await expect.poll(() => card(page, ALPHA).count(), WAIT).toBe(1);
    await card(page, ALPHA).focus();
    await card(page, ALPHA).click({ button: "right" });
    await expect.poll(() => text(page, ".send-text-dialog .modal-title"), WAIT).toBe(words.sendText);
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("TEXTAREA");
    await page.keyboard.type("   hello there  ");
    // Tab from the last control and Shift+Tab from the first stay inside.
    await page.keyboard.press("Shift+Tab");
    expect(await page.evaluate(() => document.activeElement?.className)).toBe("button-primary");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe("TEXTAREA");
    await page.keyboard.press("Control+Enter");
    await expect.poll(() => callsOf(page, "send_text"), WAIT).toEqual([
      { cmd: "send_text", args: { text: "hello there", deviceId: ALPHA } },
    ]);
    await expect.poll(() => page.locator(".send-text-dialog").count(), WAIT).toBe(0);
    // The card stays busy until a newer snapshot comes; meanwhile a right-click does nothing.
    await card(page, ALPHA).click({ button: "right" });
    expect(await page.locator(".send-text-dialog").count()).toBe(0);
    await rig!.answer(page, "get_snapshot", { ok: snapshot([device(ALPHA, "Alpha")], [], [], { seq: 2 }) });
    await expect.poll(() => card(page, ALPHA).getAttribute("class"), WAIT).not.toContain("card-sending");

    await card(page, ALPHA).focus();
    await card(page, ALPHA).click({ button: "right" });
    await expect.poll(() => page.locator(".send-text-dialog").count(), WAIT).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".send-text-dialog").count(), WAIT).toBe(0);
    expect(await page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.deviceId)).toBe(ALPHA);
  });
});

describe("sending", () => {
  it("a click opens the picker and sends what it answers", async () => {
    rig = await suite.rig();
    const page = await rig.open(
      "",
      answers("en", snapshot([device(ALPHA, "Alpha")]), { "plugin:dialog|open": { ok: ["/data/one.txt", "/data/two.txt"] } }),
    );
    await card(page, ALPHA).click();
    await expect.poll(() => callsOf(page, "send_files"), WAIT).toEqual([
      { cmd: "send_files", args: { filePaths: ["/data/one.txt", "/data/two.txt"], deviceId: ALPHA } },
    ]);
    const [open] = await callsOf(page, "plugin:dialog|open");
    expect(open!.args).toEqual({ multiple: true, title: "Choose files to send" });
    // The picked files are not queued.
    expect(await page.locator(".drop-zone").getAttribute("data-state")).toBe("idle");
  });

  it("drags at device pixel ratio 2: a free card sends, a busy card or the space beside queues", async () => {
    rig = await suite.rig({ width: 380, height: 580 }, 2);
    const page = await rig.open("", answers("en", snapshot([device(ALPHA, "Alpha"), device(BRAVO, "Bravo")], [outgoing("t-1", BRAVO)])));
    await expect.poll(() => card(page, BRAVO).getAttribute("class"), WAIT).toContain("card-sending");
    const physicalCentre = async (id: string) => {
      const box = (await card(page, id).boundingBox())!;
      return { x: (box.x + box.width / 2) * 2, y: (box.y + box.height / 2) * 2 };
    };
    const alpha = await physicalCentre(ALPHA);
    await dispatch(page, "drag-enter", { paths: [], position: alpha });
    await expect.poll(() => page.locator(".drop-zone").getAttribute("data-state"), WAIT).toBe("dragging");
    await expect.poll(() => card(page, ALPHA).getAttribute("class"), WAIT).toContain("card-drop-target");
    await dispatch(page, "drag-drop", { paths: ["/tmp/photo.jpg"], position: alpha });
    await expect.poll(() => callsOf(page, "send_files"), WAIT).toEqual([
      { cmd: "send_files", args: { filePaths: ["/tmp/photo.jpg"], deviceId: ALPHA } },
    ]);
    // Nothing was queued: the zone shows the running transfer.
    expect(await page.locator(".drop-zone").getAttribute("data-state")).toBe("transferring");

    await dispatch(page, "drag-enter", { paths: [], position: await physicalCentre(BRAVO) });
    await dispatch(page, "drag-drop", { paths: ["/tmp/busy.zip"], position: await physicalCentre(BRAVO) });
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("busy.zip");

    const beside = { x: 370 * 2, y: 20 * 2 + (await card(page, ALPHA).boundingBox())!.y * 2 };
    await dispatch(page, "drag-enter", { paths: [], position: beside });
    await dispatch(page, "drag-drop", { paths: ["/tmp/x.mp3", "/tmp/y.mp3"], position: beside });
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("2 files");
    expect((await callsOf(page, "send_files")).length).toBe(1);
  });

  it("paste queues text, but not while the PIN field has the focus", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", snapshot([device(ALPHA, "Alpha")]), { generate_pin: { ok: "123456" } }));
    await expect.poll(() => card(page, ALPHA).count(), WAIT).toBe(1);
    const paste = (value: string) =>
      page.evaluate((v) => {
        const data = new DataTransfer();
        data.setData("text/plain", v);
        (document.activeElement ?? document.body).dispatchEvent(
          new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }),
        );
      }, value);
    await paste("  a note for later \n");
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("a note for later");
    await page.locator(".drop-zone .button-secondary").click();
    await expect.poll(() => page.locator(".drop-zone").getAttribute("data-state"), WAIT).toBe("idle");

    await page.locator(".pair-button").click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.className), WAIT).toBe("pin-field");
    await paste("987654");
    expect(await page.locator(".drop-zone").getAttribute("data-state")).toBe("idle");
  });

  it("keyboard only: Tab to a card and Enter sends, Ctrl+N queues, Escape clears", async () => {
    rig = await suite.rig();
    const page = await rig.open(
      "",
      answers("en", snapshot([device(ALPHA, "Alpha")]), { "plugin:dialog|open": { ok: ["/k/one.txt"] } }),
    );
    await expect.poll(() => card(page, ALPHA).count(), WAIT).toBe(1);
    let reached = "";
    for (let i = 0; i < 6 && reached !== "Send to Alpha"; i++) {
      await page.keyboard.press("Tab");
      reached = await focusedLabel(page);
    }
    expect(reached).toBe("Send to Alpha");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "send_files")).length, WAIT).toBe(1);

    await page.locator("body").click({ position: { x: 5, y: 300 } });
    await page.keyboard.press("Control+n");
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("one.txt");
    await page.keyboard.press("Control+n");
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("2 files");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".drop-zone").getAttribute("data-state"), WAIT).toBe("idle");
  });
});

describe("pairing by PIN", () => {
  it("runs from creating to paired and adds the contact", async () => {
    rig = await suite.rig();
    await rig.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.origin() });
    const page = await rig.open(
      "",
      answers("en", snapshot([]), {
        generate_pin: { hang: true },
        auth_status: { ok: { signed_in: true } },
        confirm_pin_sas: { ok: null },
        add_contact: { ok: null },
      }),
    );
    await page.locator(".pair-button").click();
    await expect.poll(() => text(page, ".pair-status"), WAIT).toBe("Creating a PIN…");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".pin-dialog").count(), WAIT).toBe(0);

    await rig.answer(page, "generate_pin", { ok: "123456" });
    await page.locator(".pair-button").click();
    await expect.poll(() => text(page, ".pin-code"), WAIT).toBe("123-456");
    await page.locator(".pin-code").click();
    await expect.poll(() => text(page, ".pair-copied"), WAIT).toBe("Copied!");
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("123456");
    await page.locator(".pair-contact input").check();

    const peer = { id: BRAVO, display_name: "Laptop B", source: "server", own_device: false, paired: false };
    await dispatch(page, "pin-peer-joined", { peer, peer_user_id: "u-bravo" });
    await expect.poll(() => text(page, ".pair-status"), WAIT).toBe("Setting up a secure pairing…");
    await rig.answer(page, "get_snapshot", {
      ok: snapshot([], [], [], { pending_sas: [{ peer_device_id: BRAVO, words: ["amber", "river", "stone"] }] }),
    });
    await dispatch(page, "pin-sas-ready", { peer_device_id: BRAVO, words: ["amber", "river", "stone"] });
    await expect.poll(() => text(page, ".sas-words"), WAIT).toBe("amber river stone");
    await page.getByRole("button", { name: "Yes" }).click();
    await expect.poll(() => callsOf(page, "confirm_pin_sas"), WAIT).toEqual([
      { cmd: "confirm_pin_sas", args: { deviceId: BRAVO, matches: true } },
    ]);
    await expect.poll(() => text(page, ".pair-status"), WAIT).toBe("Waiting for the other device…");
    await dispatch(page, "pin-pairing-result", {
      peer: { ...peer, paired: true },
      peer_user_id: "u-bravo",
      error: null,
      diagnosis: null,
    });
    await expect.poll(() => text(page, ".pair-contact-line"), WAIT).toBe("Added as contact");
    expect(await text(page, ".pair-done p")).toContain("Paired with Laptop B");
    expect(await callsOf(page, "add_contact")).toEqual([{ cmd: "add_contact", args: { userId: "u-bravo" } }]);
  });
});

describe("pairing failures", () => {
  it("Enter with three digits joins with them, and the failure shows its text", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", snapshot([]), { generate_pin: { ok: "654321" }, join_pin: { err: "room not found" } }));
    await page.locator(".pair-button").click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.className), WAIT).toBe("pin-field");
    await page.keyboard.type("1a2-3");
    expect(await page.locator(".pin-field").inputValue()).toBe("123");
    expect(await page.getByRole("button", { name: "Pair", exact: true }).isDisabled()).toBe(true);
    await page.keyboard.press("Enter");
    await expect.poll(() => callsOf(page, "join_pin"), WAIT).toEqual([{ cmd: "join_pin", args: { pin: "123" } }]);
    await expect.poll(() => text(page, ".pair-failed .modal-title"), WAIT).toBe("Failed");
    expect(await text(page, ".pair-error")).toBe("room not found");
  });

  it("No refuses the words, and a later result leaves the failed screen", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", snapshot([]), { generate_pin: { ok: "111222" }, confirm_pin_sas: { ok: null } }));
    await page.locator(".pair-button").click();
    await expect.poll(() => text(page, ".pin-code"), WAIT).toBe("111-222");
    const peer = { id: BRAVO, display_name: "B", source: "server", own_device: false, paired: false };
    await dispatch(page, "pin-peer-joined", { peer, peer_user_id: null });
    await rig.answer(page, "get_snapshot", {
      ok: snapshot([], [], [], {
        pending_sas: [
          { peer_device_id: ALPHA, words: ["not", "for", "us"] },
          { peer_device_id: BRAVO, words: ["cedar", "lamp", "wave"] },
        ],
      }),
    });
    await dispatch(page, "pin-sas-ready", { peer_device_id: BRAVO, words: ["cedar", "lamp", "wave"] });
    await expect.poll(() => text(page, ".sas-words"), WAIT).toBe("cedar lamp wave");
    await page.keyboard.press("Escape");
    await expect.poll(() => callsOf(page, "confirm_pin_sas"), WAIT).toEqual([
      { cmd: "confirm_pin_sas", args: { deviceId: BRAVO, matches: false } },
    ]);
    await expect.poll(() => text(page, ".pair-error"), WAIT).toBe("Pairing cancelled because the words did not match.");
    await dispatch(page, "pin-pairing-result", {
      peer: { ...peer, paired: true },
      peer_user_id: null,
      error: null,
      diagnosis: null,
    });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 200)));
    expect(await text(page, ".pair-error")).toBe("Pairing cancelled because the words did not match.");
    expect(await page.locator(".pair-done").count()).toBe(0);
  });
});

describe("incoming offers and texts", () => {
  const offer = {
    transfer_id: "offer-1",
    offer: {
      file_name: "holiday.mov",
      file_size: 1536,
      chunk_size: 1024,
      total_chunks: 2,
      sender_device_id: ALPHA,
      sender_name: "Alpha",
      file_count: 1,
    },
  };

  it.each([
    [null, 30],
    ["90", 90],
  ])("with transfer_timeout %j the offer is declined at %d s", async (setting, seconds) => {
    rig = await suite.rig();
    const page = await rig.open(
      "",
      answers("en", snapshot([], [], [offer]), { "get_setting:transfer_timeout": { ok: setting }, reject_transfer: { ok: null } }),
      { fakeClock: true },
    );
    await expect.poll(() => text(page, ".offer-card .incoming-title"), WAIT).toBe("Alpha wants to send");
    expect(await text(page, ".offer-card .incoming-file")).toBe("🎬 holiday.mov (1.5 KB)");
    await page.clock.runFor((seconds - 1) * 1_000);
    expect(await callsOf(page, "reject_transfer")).toEqual([]);
    await page.clock.runFor(1_000);
    await expect.poll(() => callsOf(page, "reject_transfer"), WAIT).toEqual([
      { cmd: "reject_transfer", args: { transferId: "offer-1" } },
    ]);
  });

  it("accepts through the save dialog when asked to", async () => {
    rig = await suite.rig();
    const page = await rig.open(
      "",
      answers("en", snapshot([], [], [offer]), {
        "get_setting:ask_save_location": { ok: "true" },
        "get_setting:save_dir": { ok: "/home/me/In" },
        "plugin:dialog|save": { ok: "/home/me/In/holiday.mov" },
        accept_transfer: { ok: null },
      }),
    );
    await page.getByRole("button", { name: "Accept" }).click();
    await expect.poll(() => callsOf(page, "accept_transfer"), WAIT).toEqual([
      { cmd: "accept_transfer", args: { transferId: "offer-1", savePath: "/home/me/In/holiday.mov" } },
    ]);
    const [save] = await callsOf(page, "plugin:dialog|save");
    expect(save!.args).toEqual({ title: "Save as", defaultPath: "/home/me/In/holiday.mov" });
    await expect.poll(() => page.locator(".offer-card").count(), WAIT).toBe(0);
  });

  it("a text card's link opens in the system and never navigates the page", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", snapshot([])));
    await expect.poll(() => text(page, ".empty-text"), WAIT).toBe("Scanning for devices…");
    await dispatch(page, "incoming-text", { sender_name: "Alpha", text: "look at https://example.org/a) now" });
    await expect.poll(() => text(page, ".text-link"), WAIT).toBe("https://example.org/a");
    expect(await page.getByRole("button", { name: "Open" }).count()).toBe(0);
    const before = page.url();
    await page.locator(".text-link").click();
    await expect.poll(() => callsOf(page, "plugin:shell|open"), WAIT).toEqual([
      { cmd: "plugin:shell|open", args: { path: "https://example.org/a" } },
    ]);
    expect(page.url()).toBe(before);
  });
});

describe.each([
  [380, 580],
  [320, 480],
])("devices layout at %i×%i", (width, height) => {
  it("keeps 100 px cards, the drop zone and the PIN button inside the window", async () => {
    rig = await suite.rig({ width, height });
    const page = await rig.open(
      "",
      answers(
        "de",
        snapshot(
          [device(ALPHA, "Ein Rechner mit einem sehr langen Namen"), device(BRAVO, "Bravo"), device(OWN, "Eigenes", { own_device: true })],
          [outgoing("t-1", BRAVO)],
        ),
      ),
    );
    await expect.poll(() => page.locator(".device-card").count(), WAIT).toBe(3);
    await expect.poll(() => page.locator(".transfer-card").count(), WAIT).toBe(1);
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `devices-${width}x${height}.png`) });
    const boxes = await page.evaluate(() => {
      const box = (e: Element) => {
        const r = e.getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
      };
      return {
        // Layout widths: a sending card is drawn slightly shrunk.
        cards: Array.from(document.querySelectorAll<HTMLElement>(".device-card")).map((e) => e.offsetWidth),
        drop: box(document.querySelector(".drop-zone")!),
        pair: box(document.querySelector(".pair-button")!),
        tabs: box(document.querySelector(".tab-bar")!),
        scrollWidth: document.documentElement.scrollWidth,
      };
    });
    expect(boxes.cards).toEqual([100, 100, 100]);
    expect(boxes.drop.top).toBeGreaterThan(0);
    expect(boxes.drop.bottom).toBeLessThanOrEqual(boxes.pair.top);
    expect(boxes.pair.bottom).toBeLessThanOrEqual(boxes.tabs.top);
    expect(boxes.pair.right).toBeLessThanOrEqual(width);
    expect(boxes.drop.right).toBeLessThanOrEqual(width);
    expect(boxes.scrollWidth).toBe(width);
  });
});

describe("hand-over and transfer cards", () => {
  it("listens for share-files before it takes the pending paths once", async () => {
    rig = await suite.rig();
    const page = await rig.open("", answers("en", snapshot([device(ALPHA, "Alpha")]), { take_pending_send_files: { ok: ["/early/a.txt"] } }));
    await expect.poll(() => text(page, ".drop-zone-title"), WAIT).toBe("a.txt");
    const calls = await rig.calls(page);
    const listenAt = calls.findIndex((c) => c.cmd === "plugin:event|listen" && c.args.event === "share-files");
    const takes = calls.flatMap((c, i) => (c.cmd === "take_pending_send_files" ? [i] : []));
    expect(takes).toHaveLength(1);
    expect(listenAt).toBeGreaterThanOrEqual(0);
    expect(listenAt).toBeLessThan(takes[0]!);
  });

  it("a received file completes with Open and Show in Folder; several files count in English", async () => {
    rig = await suite.rig();
    const receiving = {
      ...outgoing("t-in", ALPHA),
      incoming: true,
      total_files: 3,
      current_file_index: 2,
    };
    const page = await rig.open("", answers("de", snapshot([device(ALPHA, "Alpha")], [receiving]), { reveal_in_folder: { ok: null } }));
    await expect.poll(() => text(page, ".transfer-state"), WAIT).toBe("Wird gesendet");
    expect(await text(page, ".transfer-counter")).toBe("File 2 of 3");
    expect(await text(page, ".transfer-bytes")).toBe("1,0 KB / 4,0 KB");
    expect(await text(page, ".transfer-speed")).toBe("—");
    await rig.answer(page, "get_snapshot", { ok: snapshot([device(ALPHA, "Alpha")], [], [], { seq: 2 }) });
    await dispatch(page, "transfer-complete", { transfer_id: "t-in", path: "/home/me/In/report.pdf" });
    await expect.poll(() => text(page, ".transfer-state"), WAIT).toBe("Übertragung abgeschlossen");
    expect(await text(page, ".transfer-percent")).toBe("100%");
    await page.getByRole("button", { name: "Im Ordner zeigen" }).click();
    await expect.poll(() => callsOf(page, "reveal_in_folder"), WAIT).toEqual([
      { cmd: "reveal_in_folder", args: { path: "/home/me/In/report.pdf" } },
    ]);
    expect(await page.evaluate(() => localStorage.getItem("first_transfer_done"))).toBe("true");
  });
});
