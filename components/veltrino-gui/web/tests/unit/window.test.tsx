// The main window and its event toasts against a scripted shell in jsdom.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../../src/bridge/BridgeProvider";
import { DesktopBridge } from "../../src/bridge/desktop";
import type { Shell, ShellEvent } from "../../src/bridge/shell";
import { setLanguage } from "../../src/i18n/store";
import { REFETCH_EVENTS, SnapshotProvider } from "../../src/state/SnapshotProvider";
import { MainWindow } from "../../src/views/MainWindow";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const snapshot = {
  seq: 1,
  health: { uptime_secs: 1, subsystems: [] },
  connectivity: "online",
  visibility: "everyone",
  device_id: "d",
  display_name: "",
  auth: { signed_in: false },
  modules: [],
};

function scriptedShell() {
  const calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  const handlers = new Map<string, Set<(event: ShellEvent) => void>>();
  const shell: Shell = {
    label: "main",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "get_snapshot") return snapshot;
      if (cmd === "send_diag_report") throw "offline";
      return null;
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
    emit: async () => null,
    fileSrc: (p) => p,
  };
  const dispatch = (event: string, payload: unknown = null) =>
    act(async () => {
      for (const handler of Array.from(handlers.get(event) ?? [])) handler({ event, payload });
    });
  return { shell, calls, handlers, dispatch };
}

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  localStorage.setItem("onboarded", "true");
  localStorage.setItem("fileManagerIntroSeen", "true");
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  localStorage.clear();
  setLanguage("en");
  vi.restoreAllMocks();
});

async function mount(shell: Shell) {
  await act(async () =>
    root.render(
      <BridgeProvider bridge={new DesktopBridge(shell)}>
        <SnapshotProvider pollMs={2_000}>
          <MainWindow />
        </SnapshotProvider>
      </BridgeProvider>,
    ),
  );
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

const messages = () => Array.from(container.querySelectorAll(".toast-message")).map((e) => e.textContent);

describe("MainWindow", () => {
  it("an empty display name reads Unknown; the header's device line belongs to the devices tab", async () => {
    const { shell } = scriptedShell();
    await mount(shell);
    expect(container.querySelector(".device-name")?.textContent).toBe("Unknown");
    await act(async () => (container.querySelectorAll(".tab-button")[1] as HTMLButtonElement).click());
    expect(container.querySelector(".device-line")).toBeNull();
  });

  it("keeps the devices tab mounted while another tab shows", async () => {
    const { shell } = scriptedShell();
    await mount(shell);
    const devices = container.querySelector("[data-view=devices]");
    await act(async () => (container.querySelectorAll(".tab-button")[2] as HTMLButtonElement).click());
    expect(container.querySelector("[data-view=settings]")).not.toBeNull();
    expect(container.querySelector("[data-view=devices]")).toBe(devices);
    await act(async () => (container.querySelectorAll(".tab-button")[0] as HTMLButtonElement).click());
    expect(container.querySelector("[data-view=devices]")).toBe(devices);
    expect(container.querySelector("[data-view=settings]")).toBeNull();
  });

  it("show-settings-tab opens the settings tab", async () => {
    const { shell, dispatch } = scriptedShell();
    await mount(shell);
    await dispatch("show-settings-tab");
    expect(container.querySelector("[aria-current=page]")?.textContent).toBe("Settings");
  });

  it("relabels the file-manager entry at start and once per language change", async () => {
    const { shell, calls } = scriptedShell();
    await mount(shell);
    await act(async () => setLanguage("de"));
    await act(async () => setLanguage("en"));
    expect(calls.filter((c) => c.cmd === "fm_integration_relabel").map((c) => c.args)).toEqual([
      { language: "en" },
      { language: "de" },
      { language: "en" },
    ]);
  });

  it("every service event asks for a fresh snapshot", async () => {
    const { shell, handlers } = scriptedShell();
    await mount(shell);
    for (const event of REFETCH_EVENTS) expect(handlers.get(event)?.size ?? 0).toBeGreaterThan(0);
  });
});

describe("event toasts", () => {
  it.each([
    [
      "transfer-auto-accepted",
      { transfer_id: "t", offer: { file_name: ".veltrino-clipboard", sender_name: "Ann" } },
      'Auto-accepted "Text" from Ann',
    ],
    [
      "transfer-auto-accepted",
      { transfer_id: "t", offer: { file_name: "a.pdf", sender_name: "Ann" } },
      'Auto-accepted "a.pdf" from Ann',
    ],
    ["transfer-rejected", { transfer_id: "t" }, "Recipient declined the transfer"],
    ["suggest-contact", { user_id: "u", display_name: "Ben" }, "Ben sent you a file. Add as contact?"],
    [
      "transfer-failed",
      { transfer_id: "t", diagnosis: { title_key: "error.connect.all_methods_failed.title", params: {} } },
      "Couldn't connect to Unknown device",
    ],
  ])("%s raises its toast", async (event, payload, text) => {
    const { shell, dispatch } = scriptedShell();
    await mount(shell);
    await dispatch(event, payload);
    expect(messages()).toEqual([text]);
  });

  it("Add on a contact suggestion adds the contact; Send logs that fails says so", async () => {
    const { shell, calls, dispatch } = scriptedShell();
    await mount(shell);
    await dispatch("suggest-contact", { user_id: "u7", display_name: "Ben" });
    await act(async () => (container.querySelector(".toast-action") as HTMLButtonElement).click());
    expect(calls.filter((c) => c.cmd === "add_contact")).toEqual([{ cmd: "add_contact", args: { userId: "u7" } }]);
    await dispatch("transfer-failed", { diagnosis: { title_key: "error.connect.all_methods_failed.title", params: { peer_name: "Ann" } } });
    await act(async () => (container.querySelector(".toast-action") as HTMLButtonElement).click());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(messages()).toEqual(["Could not send the diagnostic report."]);
  });
});
