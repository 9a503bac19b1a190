// The history tab's rules (filters, search, day groups across a short day, failure
// lines, waveform bars) and the tab in jsdom with many rows.
process.env.TZ = "Europe/Berlin";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../src/i18n/store";
import { dayGroup, filterRows, previewKind, rowDiagnosis, waveformBars, type HistoryRow } from "../../src/views/history/history";
import { HistoryTab } from "../../src/views/history/HistoryTab";
import { buttonNamed, click, mountInto, scriptedShell, settle } from "./scriptedShell";

function row(id: string, overrides: Partial<HistoryRow> = {}): HistoryRow {
  return {
    id,
    direction: "incoming",
    peer_name: "Ann",
    file_name: `${id}.png`,
    file_size: 10,
    status: "completed",
    started_at: 1_767_600_000,
    ...overrides,
  };
}

const ROWS = [
  row("sent-done", { direction: "outgoing", peer_name: "Bob" }),
  row("got-done"),
  row("got-failed", { status: "failed" }),
  row("sent-rejected", { direction: "outgoing", status: "rejected" }),
  row("got-cancelled", { status: "cancelled" }),
  row("sent-running", { direction: "outgoing", status: "in_progress" }),
  row("note", { file_name: ".veltrino-clipboard", peer_name: "Cleo", text_content: "hi" }),
];

describe("filters and search", () => {
  it.each([
    ["all", "", ROWS.map((r) => r.id)],
    ["sent", "", ["sent-done", "sent-rejected", "sent-running"]],
    ["received", "", ["got-done", "got-failed", "got-cancelled", "note"]],
    ["failed", "", ["got-failed", "sent-rejected", "got-cancelled"]],
    ["all", "TEXT", ["note"]],
    ["all", "bob", ["sent-done"]],
    ["failed", "got", ["got-failed", "got-cancelled"]],
    ["sent", "cleo", []],
  ] as const)("filter %s, search %j", (filter, search, ids) => {
    expect(filterRows(ROWS, filter, search, "Text").map((r) => r.id)).toEqual(ids);
  });
});

describe("day groups from local midnights", () => {
  const at = (text: string) => new Date(text).getTime();
  it.each([
    ["00:30 today, now 01:00", "2026-01-05T00:30:00", "2026-01-05T01:00:00", "today"],
    ["23:50 yesterday, now 00:10", "2026-01-04T23:50:00", "2026-01-05T00:10:00", "yesterday"],
    ["two days back", "2026-01-03T12:00:00", "2026-01-05T12:00:00", "earlier"],
    ["a 23-hour day, seen the next day", "2026-03-29T01:00:00", "2026-03-30T00:30:00", "yesterday"],
    ["across a 23-hour day", "2026-03-28T23:50:00", "2026-03-30T00:30:00", "earlier"],
    ["a 25-hour day, seen the next day", "2026-10-25T10:00:00", "2026-10-26T01:00:00", "yesterday"],
    ["a row in the future", "2026-01-06T08:00:00", "2026-01-05T12:00:00", "today"],
  ])("%s", (_name, rowTime, now, group) => {
    expect(dayGroup(at(rowTime), at(now))).toBe(group);
  });
});

describe("row details", () => {
  it.each([
    [undefined, false],
    ["{not json", false],
    ['"a string"', false],
    ["[]", false],
    ['{"body_key":"x"}', false],
    ['{"title_key":7}', false],
    ['{"title_key":"error.peer_offline.title"}', true],
  ])("diagnosis_json %j gives a failure line: %s", (json, shown) => {
    expect(rowDiagnosis({ diagnosis_json: json }) !== undefined).toBe(shown);
  });

  it.each([
    ["photo.JPG", "image"],
    ["clip.tar.mp4", "video"],
    ["paper.pdf", "pdf"],
    ["song.Opus", "audio"],
    ["README", "other"],
    ["archive.zip", "other"],
    ["png", "other"],
  ])("%s previews as %s", (name, kind) => {
    expect(previewKind(name)).toBe(kind);
  });
});

describe("waveform bars", () => {
  it("cuts 96 equal slices, ignores the remainder, keeps 2 px and centres the bars", () => {
    const samples = new Float32Array(96 * 3 + 2);
    samples[1] = -0.5; // slice 0
    samples[3 * 95 + 2] = 0.25; // slice 95
    samples[96 * 3] = 1; // remainder, ignored
    const bars = waveformBars(samples, 960, 64);
    expect(bars).toHaveLength(96);
    expect(bars[0]).toEqual({ x: 1, y: 16, width: 8, height: 32 });
    expect(bars[1]).toEqual({ x: 11, y: 31, width: 8, height: 2 });
    expect(bars[95]).toEqual({ x: 951, y: 24, width: 8, height: 16 });
  });

  it("a narrow canvas keeps a gap of at least one pixel", () => {
    const bars = waveformBars(new Float32Array(192).fill(1), 192, 128);
    expect(bars[0]).toEqual({ x: 0.5, y: 0, width: 1, height: 128 });
  });
});

describe("HistoryTab", () => {
  beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => undefined));
  afterEach(() => {
    setLanguage("en");
    vi.restoreAllMocks();
  });

  it.each([
    ["en", "Show all (25)", "Show less"],
    ["de", "Alle anzeigen (25)", "Weniger anzeigen"],
  ] as const)("25 rows in %s show 10, then all", async (language, more, less) => {
    setLanguage(language);
    const rows = Array.from({ length: 25 }, (_, i) => row(`r${i}`, { file_name: `f${i}.bin` }));
    const double = scriptedShell({ get_transfer_history: () => rows });
    const { container, unmount } = mountInto(<HistoryTab showToast={() => 0} onGoToSettings={() => undefined} />, double.bridge);
    await settle();
    expect(container.querySelectorAll(".history-row")).toHaveLength(10);
    click(buttonNamed(container, more));
    expect(container.querySelectorAll(".history-row")).toHaveLength(25);
    click(buttonNamed(container, less));
    expect(container.querySelectorAll(".history-row")).toHaveLength(10);
    expect(double.commands("get_transfer_history")).toHaveLength(1);
    unmount();
  });

  it("an outgoing completed media row has no open buttons but a preview; bad diagnosis JSON no failure line", async () => {
    const rows = [
      row("out", { direction: "outgoing", save_path: "/d/out.png", diagnosis_json: "{oops" }),
      row("in", { save_path: "/d/in.png" }),
    ];
    const double = scriptedShell({ get_transfer_history: () => rows });
    const { container, unmount } = mountInto(<HistoryTab showToast={() => 0} onGoToSettings={() => undefined} />, double.bridge);
    await settle();
    const out = container.querySelector("[data-row-id=out]")!;
    const incoming = container.querySelector("[data-row-id=in]")!;
    expect(buttonNamed(out, "Open file")).toBeUndefined();
    expect(out.querySelector("img")?.getAttribute("src")).toBe("file-src:/d/out.png");
    expect(out.querySelector(".history-failure")).toBeNull();
    click(buttonNamed(incoming, "Open file"));
    expect(double.commands("open_path")).toEqual([{ cmd: "open_path", args: { path: "/d/in.png" } }]);
    unmount();
  });
});
