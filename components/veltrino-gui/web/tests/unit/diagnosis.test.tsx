// The failure explanation: action kinds, what the buttons do, the record loaded once,
// and the lines of the details panel.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { runDiagnosisAction } from "../../src/diagnosis/actions";
import { DiagnosisCard } from "../../src/diagnosis/DiagnosisCard";
import { cardActions, chainLines, journalLine } from "../../src/diagnosis/diagnosis";
import { handOverToSettings } from "../../src/views/tray/handover";
import { buttonNamed, click, mountInto, scriptedShell, settle } from "./scriptedShell";

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe("actions", () => {
  it("sorts advisories and buttons, hides retry, skips and logs an unknown type", () => {
    const { advisories, buttons } = cardActions([
      { type: "check_same_network" },
      { type: "retry" },
      { type: "send_logs" },
      { type: "teleport" },
      { type: "turn_on_bluetooth" },
      { type: "open_settings", section: "network" },
    ]);
    expect(advisories.map((a) => a.type)).toEqual(["check_same_network", "turn_on_bluetooth"]);
    expect(buttons.map((a) => a.type)).toEqual(["send_logs", "open_settings"]);
    expect(warn).toHaveBeenCalledWith("[diagnosis] unknown action, skipping", { type: "teleport" });
  });

  function context(answers: { report?: () => Promise<unknown>; visibility?: () => Promise<unknown> } = {}) {
    const calls: string[] = [];
    const toasts: [string, unknown][] = [];
    return {
      calls,
      toasts,
      context: {
        bridge: {
          sendDiagReport: () => (calls.push("send_diag_report"), answers.report?.() ?? Promise.resolve("r-7")),
          setVisibility: (mode: string) => (calls.push(`set_visibility ${mode}`), answers.visibility?.() ?? Promise.resolve(null)),
        },
        t: (key: string, params?: Record<string, unknown>) => (params ? `${key} ${JSON.stringify(params)}` : key),
        goToSettings: () => calls.push("settings"),
        showToast: (message: string, options?: unknown) => (toasts.push([message, options]), 1),
      },
    };
  }

  it.each([
    ["send_logs", ["send_diag_report"], [['settings.diag.sentToast {"id":"r-7"}', { type: "success", duration: 6000 }]]],
    ["make_yourself_visible", ["set_visibility everyone"], []],
    ["sign_in", ["settings"], []],
    ["open_settings", ["settings"], []],
    ["check_other_device_awake", [], []],
    ["retry", [], []],
    ["teleport", [], []],
  ])("%s", async (type, calls, toasts) => {
    const run = context();
    await runDiagnosisAction({ type }, run.context);
    expect(run.calls).toEqual(calls);
    expect(run.toasts).toEqual(toasts);
  });

  it("a failed report shows the error toast; a failed visibility change only logs", async () => {
    const run = context({ report: () => Promise.reject("offline"), visibility: () => Promise.reject("down") });
    await runDiagnosisAction({ type: "send_logs" }, run.context);
    await runDiagnosisAction({ type: "make_yourself_visible" }, run.context);
    expect(run.toasts).toEqual([["settings.diag.failedToast", { type: "error" }]]);
    expect(warn).toHaveBeenCalledWith("[diag] set visibility failed", "down");
  });
});

describe("details lines", () => {
  it("indents every cause 8 px more, marking all but the first", () => {
    expect(chainLines(["send failed", "connect failed", "timed out"])).toEqual([
      { text: "send failed", indent: 0 },
      { text: "↳ connect failed", indent: 8 },
      { text: "↳ timed out", indent: 16 },
    ]);
  });

  it.each([
    [{ method: { type: "tcp_direct", addr: "198.18.0.12:7070" }, outcome: { type: "failed", code: "connect.timeout", detail: "" }, duration_ms: 1200 }, "tcp_direct 198.18.0.12:7070 → failed (connect.timeout) · 1200 ms"],
    [{ method: { type: "relay" }, outcome: { type: "failed", code: "relay.refused", detail: "no slot" }, duration_ms: 80 }, "relay → failed (relay.refused): no slot · 80 ms"],
    [{ method: { type: "quic", addr: null }, outcome: { type: "succeeded" }, duration_ms: 5 }, "quic → succeeded · 5 ms"],
    [{ method: { type: "lan" }, outcome: { type: "failed", detail: "reset" }, duration_ms: 0 }, "lan → failed: reset · 0 ms"],
  ])("%o", (entry, line) => {
    expect(journalLine(entry)).toBe(line);
  });
});

describe("DiagnosisCard", () => {
  const diagnosis = { title_key: "error.unknown.title", params: {}, actions: [{ type: "retry" }] };

  it("loads the record once over expand, collapse and expand, and shows it", async () => {
    const record = { code: "net.timeout", chain: ["a", "b"], journal: { entries: [] } };
    const double = scriptedShell({ get_transfer_failure: () => JSON.stringify(record) });
    const { container, unmount } = mountInto(<DiagnosisCard diagnosis={diagnosis} transferId="t-9" />, double.bridge);
    expect(container.querySelectorAll(".diagnosis-actions button, .diagnosis-advisory")).toHaveLength(0);
    for (let i = 0; i < 3; i += 1) {
      click(buttonNamed(container, "Details ›"));
      await settle();
    }
    expect(double.commands("get_transfer_failure")).toEqual([{ cmd: "get_transfer_failure", args: { transferId: "t-9" } }]);
    expect(container.querySelector(".diagnosis-code")?.textContent).toBe("net.timeout");
    expect(Array.from(container.querySelectorAll<HTMLElement>(".diagnosis-chain")).map((e) => e.style.marginLeft)).toEqual(["0px", "8px"]);
    unmount();
  });

  it.each([
    ["an empty answer", () => ""],
    ["a failed load", () => Promise.reject("gone")],
    ["text that is not JSON", () => "{not json"],
  ])("%s leaves Details unavailable and is not retried", async (_name, answer) => {
    const double = scriptedShell({ get_transfer_failure: answer });
    const { container, unmount } = mountInto(<DiagnosisCard diagnosis={diagnosis} transferId="t-9" />, double.bridge);
    click(buttonNamed(container, "Details ›"));
    await settle();
    click(buttonNamed(container, "Details ›"));
    click(buttonNamed(container, "Details ›"));
    await settle();
    expect(container.querySelector(".diagnosis-unavailable")?.textContent).toBe("Details unavailable");
    expect(double.commands("get_transfer_failure")).toHaveLength(1);
    unmount();
  });
});

describe("settings hand-over", () => {
  it.each([
    ["all succeed", -1, ["show", "emit", "hide"]],
    ["showing the main window fails", 0, ["show"]],
    ["the event fails", 1, ["show", "emit"]],
  ])("%s", async (_name, failing, expected) => {
    const order: string[] = [];
    const step = (name: string, index: number) => () => {
      order.push(name);
      return index === failing ? Promise.reject(new Error(name)) : Promise.resolve();
    };
    await handOverToSettings({ showMainWindow: step("show", 0), emitShowSettings: step("emit", 1), hidePopover: step("hide", 2) });
    expect(order).toEqual(expected);
  });
});
