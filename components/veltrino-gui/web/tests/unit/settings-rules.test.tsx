// The settings tab's and the first-run flow's rules without a page: how settings read,
// roll-back, name, badge, file-manager toggles, popup placement, auth form, device groups,
// tour placement and the step tables.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../../src/bridge/BridgeProvider";
import { DesktopBridge } from "../../src/bridge/desktop";
import type { Shell } from "../../src/bridge/shell";
import {
  loadSettings,
  nameToSave,
  readSetting,
  saveSetting,
  timeLeft,
  toggleDisabled,
  discoveryNotices,
  changeFailureReason,
  type FileManagerStatus,
  type SettingKey,
} from "../../src/views/settings/rules";
import {
  changeAnchor,
  normalisePlacement,
  parseOffset,
  PlacementWriter,
  type PopupPlacement,
} from "../../src/views/settings/placement";
import { addContactError, foundContact, groupDevices, pairedLine, reportNote, type ServerDevice } from "../../src/views/settings/devices";
import { AuthForm, useAuthForm } from "../../src/views/settings/auth";
import { tourPlacement } from "../../src/views/onboarding/placement";
import { stepsFor } from "../../src/views/onboarding/steps";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("how a stored setting reads", () => {
  const stored = [null, "true", "false", "TRUE", "fr", "45"] as const;
  const table: [SettingKey, unknown[]][] = [
    ["save_dir", ["~/Downloads", "true", "false", "TRUE", "fr", "45"]],
    ["auto_accept_save_dir", ["", "true", "false", "TRUE", "fr", "45"]],
    ["show_popup", [true, true, false, true, true, true]],
    ["play_sound", [true, true, false, true, true, true]],
    ["language", ["system", "system", "system", "system", "system", "system"]],
    ["ask_save_location", [false, true, false, false, false, false]],
    ["auto_accept_own_devices", [true, true, false, true, true, true]],
    ["ble_discovery", [true, true, false, true, true, true]],
    ["auto_send_diagnostics", [true, true, false, true, true, true]],
    ["transfer_timeout", [30, 30, 30, 30, 30, 45]],
  ];
  it.each(table)("%s", (key, expected) => {
    expect(stored.map((text) => readSetting(key, text))).toEqual(expected);
  });

  it.each([
    ["en", "en"],
    ["de", "de"],
    ["system", "system"],
    ["DE", "system"],
  ])("language %s shows %s", (text, shown) => {
    expect(readSetting("language", text)).toBe(shown);
  });

  it.each([
    ["0", 30],
    ["-5", 30],
    ["60s", 30],
    ["0x10", 30],
    ["120", 120],
    ["", 30],
  ])("transfer_timeout %j reads %s", (text, shown) => {
    expect(readSetting("transfer_timeout", text)).toBe(shown);
  });

  it("a failed read leaves only that control as missing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const values = await loadSettings(async (key) => {
      if (key === "play_sound") throw new Error("pipe closed");
      return key === "show_popup" ? "false" : null;
    });
    expect(values.play_sound).toBe(true);
    expect(values.show_popup).toBe(false);
    expect(warn).toHaveBeenCalledWith("Failed to load play_sound:", expect.any(Error));
    warn.mockRestore();
  });
});

describe("saveSetting", () => {
  it.each([
    ["accepted", true, [true], "saved"],
    ["refused", false, [true, false], "failed"],
  ])("a write that is %s", async (_name, accepts, shown, outcome) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const seen: boolean[] = [];
    const writes: [string, string][] = [];
    const result: string[] = [];
    await saveSetting("play_sound", true, false, {
      show: (value) => seen.push(value),
      write: async (key, value) => {
        writes.push([key, value]);
        if (!accepts) throw new Error("denied");
      },
      saved: () => result.push("saved"),
      failed: () => result.push("failed"),
    });
    expect(writes).toEqual([["play_sound", "true"]]);
    expect(seen).toEqual(shown);
    expect(result).toEqual([outcome]);
    warn.mockRestore();
  });
});

describe("device name to store", () => {
  it.each([
    ["   ", "Desk", null],
    ["", "Desk", null],
    ["  Studio  ", "Desk", "Studio"],
    ["Desk", "Desk", null],
    [" Desk ", "Desk", null],
  ])("%j over %j stores %j", (typed, current, stored) => {
    expect(nameToSave(typed, current)).toBe(stored);
  });
});

describe("time left badge", () => {
  it.each([
    [125, "2:05"],
    [59, "0:59"],
    [600, "10:00"],
    [0, "0:00"],
    [-1, null],
    [undefined, null],
    [null, null],
    [Infinity, null],
  ])("%s s reads %s", (seconds, text) => {
    expect(timeLeft(seconds)).toBe(text);
  });
});

describe("file-manager toggle", () => {
  const manager = (state: FileManagerStatus["state"], can_install = true, can_remove = true): FileManagerStatus => ({
    kind: "nautilus",
    state,
    can_install,
    can_remove,
  });
  it.each<[string, FileManagerStatus, boolean, boolean]>([
    ["installed per user", manager({ state: "installed", scope: "user" }), false, false],
    ["installed system-wide", manager({ state: "installed", scope: "system" }), false, true],
    ["on, cannot remove", manager({ state: "installed", scope: "user" }, true, false), false, true],
    ["off, cannot install", manager({ state: "not_installed" }, false), false, true],
    ["off, can install", manager({ state: "not_installed" }), false, false],
    ["needs a package it cannot install", manager({ state: "needs_package", package: "nautilus-python" }, false), false, true],
    ["a change running", manager({ state: "not_installed" }), true, true],
  ])("%s", (_name, status, running, disabled) => {
    expect(toggleDisabled(status, running)).toBe(disabled);
  });

  it.each([
    ["python3-nautilus is missing", "python3-nautilus is missing"],
    [new Error("denied"), "denied"],
    ["move-to-applications", "Move first"],
  ])("failure %s shows %s", (error, reason) => {
    expect(changeFailureReason(error, "Move first")).toBe(reason);
  });

  it("one Bluetooth notice per name", () => {
    expect(
      discoveryNotices([
        { name: "ble", state: "unavailable" },
        { name: "ble", state: "unavailable" },
        { name: "mdns", state: "unavailable" },
        { name: "quic", state: "ok" },
      ]),
    ).toEqual([{ name: "ble", key: "settings.preferences.bleUnavailable" }]);
  });
});

describe("popup placement", () => {
  const at = (anchor: PopupPlacement["anchor"], offset_x: number, offset_y = 20): PopupPlacement => ({ anchor, offset_x, offset_y });
  it.each<[string, PopupPlacement, PopupPlacement]>([
    ["decrease at 0, top_right", at("top_right", -5), at("top_right", 0)],
    ["decrease at 0, top_center", at("top_center", -5), at("top_center", -5)],
    ["5000 across", at("top_right", 5000), at("top_right", 1000)],
    ["5000 down", at("top_left", 20, 5000), at("top_left", 20, 1000)],
    ["-2000 at top_center", at("top_center", -2000), at("top_center", -1000)],
    ["negative down", at("bottom_left", 20, -4), at("bottom_left", 20, 0)],
    ["fractions", at("bottom_right", 12.6, 7.4), at("bottom_right", 13, 7)],
  ])("%s", (_name, given, shown) => {
    expect(normalisePlacement(given)).toEqual(shown);
  });

  it.each<[string, PopupPlacement, PopupPlacement["anchor"], PopupPlacement]>([
    ["top_center -300 to bottom_left", at("top_center", -300), "bottom_left", at("bottom_left", 20)],
    ["bottom_left back to top_center", at("bottom_left", 20), "top_center", at("top_center", 0)],
    ["between corners the offset stays", at("top_left", 140, 60), "bottom_right", at("bottom_right", 140, 60)],
    ["the same anchor changes nothing", at("top_center", -300), "top_center", at("top_center", -300)],
  ])("%s", (_name, from, anchor, to) => {
    expect(changeAnchor(from, anchor)).toEqual(to);
  });

  it.each([
    ["42", 42],
    ["-15", -15],
    ["4.5", null],
    ["1e3", null],
    ["abc", null],
    ["", null],
  ])("typed %j reads %s", (text, value) => {
    expect(parseOffset(text)).toBe(value);
  });

  it("ten quick presses keep one write in flight and store the last value", async () => {
    let inFlight = 0;
    let most = 0;
    const stored: number[] = [];
    const pending: (() => void)[] = [];
    const writer = new PlacementWriter(
      (placement) => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        return new Promise<void>((done) =>
          pending.push(() => {
            inFlight -= 1;
            stored.push(placement.offset_x);
            done();
          }),
        );
      },
      () => undefined,
    );
    for (let press = 1; press <= 10; press += 1) writer.submit(at("top_right", 20 + 5 * press));
    while (pending.length > 0) {
      pending.shift()!();
      await new Promise((done) => setTimeout(done, 0));
    }
    expect(most).toBe(1);
    expect(stored.at(-1)).toBe(70);
    expect(stored).toEqual([25, 70]);
  });
});

describe("auth form", () => {
  let container: HTMLDivElement;
  let root: Root;
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  function render(answer: (cmd: string) => Promise<unknown>) {
    const calls: string[] = [];
    const shell: Shell = {
      invoke: (cmd) => {
        calls.push(cmd);
        return answer(cmd);
      },
      listen: async () => () => undefined,
      emit: async () => null,
      fileSrc: (p) => p,
      label: "main",
    };
    const done = vi.fn();
    function Host() {
      const state = useAuthForm(done);
      return (
        <AuthForm
          state={state}
          submitButton={
            <button type="submit" disabled={!state.canSubmit}>
              go
            </button>
          }
        />
      );
    }
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
    act(() =>
      root.render(
        <BridgeProvider bridge={new DesktopBridge(shell)}>
          <Host />
        </BridgeProvider>,
      ),
    );
    return { calls, done };
  }

  function type(selector: string, text: string) {
    const input = container.querySelector<HTMLInputElement>(selector)!;
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }

  const submit = async () => {
    await act(async () => {
      container.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
  };

  it.each([
    ["an empty password", "ann@example.org", ""],
    ["an address without an at sign", "ann", "secret"],
  ])("%s sends nothing", async (_name, email, password) => {
    const { calls } = render(async () => null);
    type("input[type=email]", email);
    type("input[type=password]", password);
    await submit();
    expect(calls).toEqual([]);
  });

  it("a refused sign-in keeps the fields and shows the service's text; registering offers a new password", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { calls, done } = render(async () => {
      throw "invalid credentials";
    });
    type("input[type=email]", "ann@example.org");
    type("input[type=password]", "secret");
    expect(container.querySelector("input[type=password]")!.getAttribute("autocomplete")).toBe("current-password");
    await submit();
    expect(calls).toEqual(["login"]);
    expect(done).not.toHaveBeenCalled();
    expect(container.querySelector("[role=alert]")!.textContent).toContain("invalid credentials");
    expect(container.querySelector<HTMLInputElement>("input[type=email]")!.value).toBe("ann@example.org");
    act(() => container.querySelector<HTMLButtonElement>(".link-button")!.click());
    expect(container.querySelector("[role=alert]")).toBeNull();
    expect(container.querySelector("input[type=password]")!.getAttribute("autocomplete")).toBe("new-password");
    warn.mockRestore();
  });
});

describe("contacts", () => {
  it.each([
    [{ user_id: "u1", email: "ann@example.org" }, { user_id: "u1", email: "ann@example.org" }],
    [{ user_id: null, email: "ann@example.org" }, null],
    [{ user_id: "u1", email: null }, null],
    [null, null],
  ])("search answer %j finds %j", (answer, found) => {
    expect(foundContact(answer)).toEqual(found);
  });

  it.each([
    ["server: cannot add self as contact", "contacts.errorSelf"],
    ["lookup: user not found (404)", "contacts.errorNotFound"],
    ["timeout", "contacts.errorGeneric"],
  ])("%s maps to %s", (error, key) => {
    expect(addContactError(error)).toBe(key);
  });
});

describe("own-device groups", () => {
  const desk = (id: string, app: string, platform = "windows"): ServerDevice => ({ id, display_name: "Desk", platform, app });
  it.each<[string, ServerDevice[], { key: string; ids: string[]; count: number; apps: string[] }[]]>([
    ["share and paste on one Desk", [desk("1", "share"), desk("2", "paste")], [{ key: "Desk windows", ids: ["1", "2"], count: 1, apps: ["share", "paste"] }]],
    ["two share Desks", [desk("1", "share"), desk("2", "share")], [{ key: "Desk windows", ids: ["1", "2"], count: 2, apps: ["share"] }]],
    ["same name, other platform", [desk("1", "share"), desk("2", "share", "linux")], [
      { key: "Desk windows", ids: ["1"], count: 1, apps: ["share"] },
      { key: "Desk linux", ids: ["2"], count: 1, apps: ["share"] },
    ]],
    ["apps in their order, others alphabetical", [desk("1", "zeta"), desk("2", "cam"), desk("3", "alpha"), desk("4", "share")], [
      { key: "Desk windows", ids: ["1", "2", "3", "4"], count: 1, apps: ["share", "cam", "alpha", "zeta"] },
    ]],
  ])("%s", (_name, devices, groups) => {
    expect(groupDevices(devices).map(({ key, ids, count, apps }) => ({ key, ids, count, apps }))).toEqual(groups);
  });

  it.each([
    [0, "Paired"],
    [-5, "Paired"],
    [Number.NaN, "Paired"],
    [1e20, "Paired"],
    [undefined, "Paired"],
  ])("paired_at %s reads %s", (at, line) => {
    expect(pairedLine(at)).toBe(line);
  });

  it("a real pairing date follows the word", () => {
    expect(pairedLine(1_767_600_000)).toMatch(/^Paired .*2026/);
  });

  it.each([
    ["   ", undefined],
    ["  slow  ", "slow"],
    ["", undefined],
  ])("note %j sends %j", (text, note) => {
    expect(reportNote(text)).toBe(note);
  });
});

describe("tour placement", () => {
  const window = { width: 380, height: 580 };
  it.each([
    ["below", { left: 20, top: 100, width: 200, height: 100 }, { mode: "below", left: 12, top: 220 }],
    ["above", { left: 40, top: 400, width: 200, height: 80 }, { mode: "above", left: 32, bottom: 380 }],
    ["clamped left at the right edge", { left: 300, top: 100, width: 60, height: 40 }, { mode: "below", left: 100, top: 160 }],
    ["exactly 120 px below goes above", { left: 40, top: 300, width: 100, height: 152 }, { mode: "above", left: 32, bottom: 280 }],
  ])("%s", (_name, target, bubble) => {
    expect(tourPlacement(target, window).bubble).toEqual(bubble);
  });

  it("the spotlight grows 8 px each side; no target is centred", () => {
    expect(tourPlacement({ left: 20, top: 100, width: 200, height: 100 }, window).spotlight).toEqual({
      left: 12,
      top: 92,
      width: 216,
      height: 116,
    });
    expect(tourPlacement(null, window)).toEqual({ spotlight: null, bubble: { mode: "centred" } });
  });
});

describe("desktop steps", () => {
  it.each([
    ["en-US", "Name this device", "You're all set"],
    ["de-AT", "Benenne dieses Gerät", "Alles bereit"],
    ["de", "Benenne dieses Gerät", "Alles bereit"],
    ["fr", "Name this device", "You're all set"],
  ])("%s", (code, nameTitle, summaryTitle) => {
    const steps = stepsFor("desktop", code);
    expect(steps.map((s) => s.id)).toEqual([
      "intro",
      "device_name",
      "appearance",
      "visibility",
      "account",
      "file_handling",
      "file_manager",
      "summary",
    ]);
    expect(steps[1].title).toBe(nameTitle);
    expect(steps[7].title).toBe(summaryTitle);
  });
});
