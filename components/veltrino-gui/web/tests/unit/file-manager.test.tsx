// The file-manager step: endings, picture kinds, the bold label, the picture's layout
// and the step against a scripted shell.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ending, pictureKind, splitLabel, type FileManagerReport, type ManagerEntry } from "../../src/views/fm_intro/fileManager";
import { CANVAS_HEIGHT, CANVAS_WIDTH, ENTRY_CENTRE_Y, pictureLayout } from "../../src/views/fm_intro/pictureLayout";
import { FileManagerStep } from "../../src/views/fm_intro/FileManagerStep";
import { buttonNamed, click, mountInto, scriptedShell, settle } from "./scriptedShell";

const manager = (kind: string, state: ManagerEntry["state"], can_install = true, variant?: string): ManagerEntry => ({
  kind,
  state,
  can_install,
  running: false,
  ...(variant ? { variant } : {}),
});
const report = (primary: string, ...managers: ManagerEntry[]): FileManagerReport => ({ primary, managers });

describe("ending and picture", () => {
  it.each([
    ["still loading", true, undefined, "loading", "generic"],
    ["no report", false, undefined, "unavailable", "generic"],
    ["empty list", false, report("nautilus"), "unavailable", "generic"],
    ["installed", false, report("dolphin", manager("dolphin", { state: "installed", scope: "user" })), "installed", "dolphin"],
    ["needs a package", false, report("nautilus", manager("nautilus", { state: "needs_package", package: "python3-nautilus" })), "needs_package", "nautilus"],
    ["needs a package, cannot install", false, report("nautilus", manager("nautilus", { state: "needs_package", package: "p" }, false)), "needs_package_manual", "nautilus"],
    ["not installed", false, report("thunar", manager("thunar", { state: "not_installed" })), "needs_click", "thunar"],
    ["not installed, cannot install", false, report("thunar", manager("thunar", { state: "not_installed" }, false)), "unavailable", "thunar"],
    ["primary not listed: the first", false, report("dolphin", manager("thunar", { state: "installed" }), manager("nautilus", { state: "not_installed" })), "installed", "thunar"],
    ["primary listed second", false, report("nautilus", manager("thunar", { state: "installed" }), manager("nautilus", { state: "not_installed" })), "needs_click", "nautilus"],
    ["the per-user script", false, report("nautilus", manager("nautilus", { state: "not_installed" }, true, "scripts")), "needs_click", "nautilus-scripts"],
    ["explorer", false, report("explorer", manager("explorer", { state: "not_installed" }, true, "win11")), "needs_click", "generic"],
    ["another kind", false, report("finder", manager("finder", { state: "installed" })), "installed", "generic"],
  ] as const)("%s", (_name, loading, given, expectedEnding, expectedPicture) => {
    expect(ending(loading, given)).toBe(expectedEnding);
    expect(pictureKind(given)).toBe(expectedPicture);
  });

  it.each([
    ["Choose Send with Veltrino.", [["Choose ", false], ["Send with Veltrino", true], [".", false]]],
    ["Send with Veltrino twice: Send with Veltrino", [["Send with Veltrino", true], [" twice: ", false], ["Send with Veltrino", true]]],
    ["No label here", [["No label here", false]]],
  ])("%j", (body, parts) => {
    expect(splitLabel(body, "Send with Veltrino").map((p) => [p.text, p.bold])).toEqual(parts);
  });
});

describe("picture layout", () => {
  const kinds = ["nautilus", "nautilus-scripts", "dolphin", "thunar", "generic"] as const;

  it.each(kinds.flatMap((kind) => [[kind, false] as const, [kind, true] as const]))("%s (German %s): entry centred at 132 with the pointer on its right", (kind, german) => {
    const layout = pictureLayout(kind, german);
    expect(layout.entry.y + layout.entry.height / 2).toBe(ENTRY_CENTRE_Y);
    expect(layout.entry.label).toBe(german ? "Mit Veltrino senden" : "Send with Veltrino");
    expect(layout.pointer.y).toBe(ENTRY_CENTRE_Y);
    expect(layout.pointer.x).toBeGreaterThan(layout.entry.x + layout.entry.width / 2);
    expect(layout.pointer.x).toBeLessThan(layout.entry.x + layout.entry.width);
    // Rows of each menu follow each other without overlap.
    for (const menu of layout.menus) {
      const inside = layout.rows.filter((r) => r.x > menu.x && r.x < menu.x + 16);
      for (let i = 1; i < inside.length; i += 1) expect(inside[i]!.y).toBe(inside[i - 1]!.y + inside[i - 1]!.height);
    }
    expect(layout.menus[0]!.x + layout.menus[0]!.width).toBeLessThanOrEqual(CANVAS_WIDTH);
    expect(CANVAS_HEIGHT).toBe(254);
  });

  const labels = (kind: (typeof kinds)[number], german: boolean) =>
    pictureLayout(kind, german).rows.map((r) => (r.kind === "separator" ? "—" : `${r.label}${r.arrow ? " ▸" : ""}`));

  it.each([
    ["nautilus", false, ["Open", "Cut", "Copy", "—", "Send with Veltrino", "—", "Rename…", "Properties"]],
    ["dolphin", true, ["Öffnen", "Ausschneiden", "Kopieren", "—", "Mit Veltrino senden", "Komprimieren ▸", "—", "Umbenennen …", "Eigenschaften"]],
    ["thunar", true, ["Öffnen", "Ausschneiden", "Kopieren", "—", "Senden an ▸", "Mit Veltrino senden", "—", "Umbenennen …", "Eigenschaften"]],
    ["nautilus-scripts", true, ["Öffnen", "Ausschneiden", "Kopieren", "—", "Skripte ▸", "—", "Umbenennen …", "Eigenschaften", "Mit Veltrino senden"]],
    ["generic", false, ["Open", "Copy", "Rename", "—", "Send with Veltrino"]],
  ] as const)("%s rows (German %s)", (kind, german, rows) => {
    expect(labels(kind, german)).toEqual(rows);
  });

  it.each([
    ["nautilus", 32, 12],
    ["dolphin", 28, 4],
    ["thunar", 26, 0],
  ] as const)("%s: %i px rows, %i px corners", (kind, rowHeight, radius) => {
    const layout = pictureLayout(kind, false);
    expect(layout.entry.height).toBe(rowHeight);
    expect(layout.menus[0]!.radius).toBe(radius);
  });

  it("the script entry sits in the open submenu level with its parent", () => {
    const layout = pictureLayout("nautilus-scripts", false);
    const parent = layout.rows.find((r) => r.kind === "submenu")!;
    expect(parent.open).toBe(true);
    expect(layout.menus).toHaveLength(2);
    expect(layout.entry.x).toBeGreaterThan(parent.x + parent.width);
    expect(parent.y).toBe(layout.entry.y);
  });

  it("the generic entry is greyed", () => {
    expect(pictureLayout("generic", false).entry.disabled).toBe(true);
    expect(pictureLayout("dolphin", false).entry.disabled).toBeUndefined();
  });
});

describe("FileManagerStep", () => {
  beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());
  const notInstalled = report("nautilus", manager("nautilus", { state: "not_installed" }));
  const mount = (script: Parameters<typeof scriptedShell>[0], onDone = () => undefined) => {
    const double = scriptedShell(script);
    return { double, ...mountInto(<FileManagerStep title="T" body="Pick Send with Veltrino." onDone={onDone} />, double.bridge) };
  };

  it("after a successful add shows Already set up and only Got it", async () => {
    const { double, container, unmount } = mount({
      fm_integration_status: () => notInstalled,
      fm_integration_install: () => report("nautilus", manager("nautilus", { state: "installed", scope: "user" })),
    });
    await settle();
    expect(container.querySelector("strong")?.textContent).toBe("Send with Veltrino");
    click(buttonNamed(container, "Add to right-click menu"));
    await settle();
    expect(double.commands("fm_integration_install")[0]?.args).toEqual({ kind: "nautilus", language: "en" });
    expect(container.querySelector(".fm-installed")?.textContent?.trim()).toBe("Already set up on this computer");
    expect(Array.from(container.querySelectorAll("button")).map((b) => b.textContent)).toEqual(["Got it"]);
    unmount();
  });

  it.each([
    ["any text", "denied", "Couldn't add it: denied"],
    ["move-to-applications", "move-to-applications", "Couldn't add it: Move Veltrino to Applications first"],
  ])("a failed add (%s) shows the error line and can be retried", async (_name, reason, line) => {
    const { container, unmount } = mount({
      fm_integration_status: () => notInstalled,
      fm_integration_install: () => Promise.reject(new Error(reason)),
    });
    await settle();
    click(buttonNamed(container, "Add to right-click menu"));
    await settle();
    expect(container.querySelector(".fm-error")?.textContent).toBe(line);
    expect(buttonNamed(container, "Add to right-click menu")?.disabled).toBe(false);
    unmount();
  });

  it("a status answer after the step was left changes nothing; a failed status is unavailable", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const late = mount({ fm_integration_status: () => new Promise((resolve) => (answer = resolve)) });
    expect(late.container.querySelector("[data-ending]")?.getAttribute("data-ending")).toBe("loading");
    late.unmount();
    answer(notInstalled);
    await settle();
    expect(late.double.calls.filter((c) => c.cmd !== "fm_integration_status")).toEqual([]);

    const failed = mount({ fm_integration_status: () => Promise.reject("no") });
    await settle();
    expect(failed.container.querySelector("[data-ending]")?.getAttribute("data-ending")).toBe("unavailable");
    failed.unmount();
  });
});
