import { describe, expect, it } from "vitest";
import { applyTheme, readThemePreference, resolveTheme } from "../../src/theme/theme";
import { chooseView } from "../../src/views/choose";
import { SoundSwitch } from "../../src/state/sound";

describe("theme", () => {
  it.each([
    ["light", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
    ["blue", true, "dark"],
    ["blue", false, "light"],
    [null, true, "dark"],
  ] as const)("stored %s with a dark system %s is %s", (stored, dark, theme) => {
    expect(resolveTheme(readThemePreference(stored), dark)).toBe(theme);
  });

  it("light sets the root attribute, dark removes it", () => {
    applyTheme("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    applyTheme("dark");
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });
});

describe("chooseView", () => {
  it.each([
    ["", "main"],
    ["?popup=true&id=5f0c", "popup"],
    ["?tray-popover=true", "tray-popover"],
    ["?tray-popover=true&popup=true", "popup"],
    ["?popup", "popup"],
    ["?paste-history=true", "main"],
    ["?vidora-window=true", "main"],
    ["?popups=true", "main"],
  ])("%j draws %s", (search, view) => {
    expect(chooseView(search)).toBe(view);
  });
});

describe("SoundSwitch", () => {
  it.each([
    [async () => "false", false],
    [async () => "true", true],
    [async () => null, true],
    [async () => Promise.reject(new Error("no service")), true],
  ] as const)("reads play_sound once: %#", async (reader, on) => {
    const reads: string[] = [];
    const sounds = new SoundSwitch();
    sounds.setReader((key) => {
      reads.push(key);
      return reader();
    });
    expect(await sounds.enabled()).toBe(on);
    expect(await sounds.enabled()).toBe(on);
    expect(reads).toEqual(["play_sound"]);
  });

  it("a change of play_sound drops the kept value, so the next sound reads it again", async () => {
    let stored = "false";
    const sounds = new SoundSwitch();
    sounds.setReader(async () => stored);
    expect(await sounds.enabled()).toBe(false);
    stored = "true";
    expect(await sounds.enabled()).toBe(false);
    sounds.drop();
    expect(await sounds.enabled()).toBe(true);
  });
});
