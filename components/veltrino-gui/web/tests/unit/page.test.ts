import { describe, expect, it } from "vitest";
import { applyTheme, readThemePreference, resolveTheme } from "../../src/theme/theme";
import { chooseView } from "../../src/views/choose";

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
