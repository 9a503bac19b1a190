import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopBridge } from "../../src/bridge/desktop";
import { currentShell, type Shell, type ShellEvent } from "../../src/bridge/shell";
import { proposedSavePath, safeFileName } from "../../src/bridge/files";

interface Call {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

// A shell that records every call and answers from a table.
function recordingShell(answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const emitted: [string, unknown][] = [];
  const handlers = new Map<string, ((event: ShellEvent) => void)[]>();
  const shell: Shell = {
    label: "main",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const answer = answers[cmd];
      if (answer instanceof Error) throw answer;
      return answer ?? null;
    },
    listen: (event, handler) =>
      new Promise((resolve) => {
        handlers.set(event, [...(handlers.get(event) ?? []), handler]);
        resolve(() => {
          handlers.set(
            event,
            (handlers.get(event) ?? []).filter((h) => h !== handler),
          );
        });
      }),
    emit: async (event, payload) => {
      emitted.push([event, payload]);
      return null;
    },
    fileSrc: (path) => `file:${path}`,
  };
  const dispatch = (event: string, payload: unknown) => {
    for (const handler of handlers.get(event) ?? []) handler({ event, payload });
  };
  return { shell, calls, emitted, handlers, dispatch };
}

afterEach(() => {
  vi.restoreAllMocks();
  delete window.__VELTRINO__;
});

describe("DesktopBridge commands", () => {
  type Method = (bridge: DesktopBridge) => Promise<unknown>;
  const rows: [string, Method, string, Record<string, unknown> | undefined][] = [
    ["sendFile", (b) => b.sendFile("/a", "d1"), "send_file", { filePath: "/a", deviceId: "d1" }],
    ["sendFiles", (b) => b.sendFiles(["/a", "/b"], "d1"), "send_files", { filePaths: ["/a", "/b"], deviceId: "d1" }],
    ["sendText", (b) => b.sendText("hi", "d1"), "send_text", { text: "hi", deviceId: "d1" }],
    ["acceptTransfer", (b) => b.acceptTransfer("t1", "/x"), "accept_transfer", { transferId: "t1", savePath: "/x" }],
    ["rejectTransfer", (b) => b.rejectTransfer("t1"), "reject_transfer", { transferId: "t1" }],
    ["cancelTransfer", (b) => b.cancelTransfer("t1"), "cancel_transfer", { transferId: "t1" }],
    ["getTransferHistory", (b) => b.getTransferHistory(), "get_transfer_history", undefined],
    ["clearTransferHistory", (b) => b.clearTransferHistory(), "clear_transfer_history", undefined],
    ["getTransferFailure", (b) => b.getTransferFailure("t1"), "get_transfer_failure", { transferId: "t1" }],
    ["generatePin", (b) => b.generatePin(), "generate_pin", undefined],
    ["joinPin", (b) => b.joinPin("123456"), "join_pin", { pin: "123456" }],
    ["confirmPinSas", (b) => b.confirmPinSas("d1", false), "confirm_pin_sas", { deviceId: "d1", matches: false }],
    ["login", (b) => b.login("a@b", "pw"), "login", { email: "a@b", password: "pw" }],
    ["registerAccount", (b) => b.registerAccount("a@b", "pw"), "register_account", { email: "a@b", password: "pw" }],
    ["logout", (b) => b.logout(), "logout", undefined],
    ["authStatus", (b) => b.authStatus(), "auth_status", undefined],
    ["getMyDevices", (b) => b.getMyDevices(), "get_my_devices", undefined],
    ["removeMyDevice", (b) => b.removeMyDevice("d1"), "remove_my_device", { deviceId: "d1" }],
    ["getContacts", (b) => b.getContacts(), "get_contacts", undefined],
    ["addContact", (b) => b.addContact("u1"), "add_contact", { userId: "u1" }],
    ["removeContact", (b) => b.removeContact("u1"), "remove_contact", { userId: "u1" }],
    ["setContactTrust", (b) => b.setContactTrust("u1", true), "set_contact_trust", { userId: "u1", autoTrust: true }],
    ["searchContact", (b) => b.searchContact("a@b"), "search_contact", { email: "a@b" }],
    ["getPairedDevices", (b) => b.getPairedDevices(), "get_paired_devices", undefined],
    ["removePairing", (b) => b.removePairing("d1"), "remove_pairing", { deviceId: "d1" }],
    ["setPairingAutoAccept", (b) => b.setPairingAutoAccept("d1", true), "set_pairing_auto_accept", { deviceId: "d1", autoAccept: true }],
    ["setVisibility", (b) => b.setVisibility("none"), "set_visibility", { mode: "none" }],
    ["getSetting", (b) => b.getSetting("save_dir"), "get_setting", { key: "save_dir" }],
    ["setSetting", (b) => b.setSetting("save_dir", "/d"), "set_setting", { key: "save_dir", value: "/d" }],
    ["sendDiagReport", (b) => b.sendDiagReport("note"), "send_diag_report", { note: "note" }],
    ["getAutostart", (b) => b.getAutostart(), "get_autostart", undefined],
    ["setAutostart", (b) => b.setAutostart(false), "set_autostart", { enabled: false }],
    ["openPath", (b) => b.openPath("/a"), "open_path", { path: "/a" }],
    ["revealInFolder", (b) => b.revealInFolder("/a"), "reveal_in_folder", { path: "/a" }],
    ["quitApp", (b) => b.quitApp(), "quit_app", undefined],
    ["fileManagerStatus", (b) => b.fileManagerStatus(), "fm_integration_status", undefined],
    ["installFileManagerEntry", (b) => b.installFileManagerEntry("nautilus"), "fm_integration_install", { kind: "nautilus", language: "de" }],
    ["relabelFileManagerEntry", (b) => b.relabelFileManagerEntry("en"), "fm_integration_relabel", { language: "en" }],
    ["removeFileManagerEntry", (b) => b.removeFileManagerEntry("nautilus"), "fm_integration_remove", { kind: "nautilus" }],
    ["installFileManagerPackage", (b) => b.installFileManagerPackage("nautilus"), "fm_integration_install_package", { kind: "nautilus" }],
    ["getPopupPlacement", (b) => b.getPopupPlacement(), "get_popup_placement", undefined],
    ["setPopupPlacement", (b) => b.setPopupPlacement({ corner: "top_left" }), "set_popup_placement", { placement: { corner: "top_left" } }],
    ["showTestPopup", (b) => b.showTestPopup("Ann", "hi"), "show_test_popup", { senderName: "Ann", text: "hi" }],
    ["minimize", (b) => b.minimize(), "plugin:window|minimize", { label: "main" }],
    ["close", (b) => b.close(), "plugin:window|close", { label: "main" }],
    ["startDragging", (b) => b.startDragging(), "plugin:window|start_dragging", { label: "main" }],
    ["openExternal", (b) => b.openExternal("https://example.org/"), "plugin:shell|open", { path: "https://example.org/" }],
  ];

  it.each(rows)("%s sends its command with its arguments", async (_name, method, cmd, args) => {
    const { shell, calls, emitted } = recordingShell();
    await method(new DesktopBridge(shell, (key) => key, () => "de"));
    expect(calls).toEqual([{ cmd, args }]);
    expect(emitted).toEqual([]);
  });

  it.each([
    ["play_sound", "false", true],
    ["language", "de", true],
    ["save_dir", "/d", false],
    ["show_popup", "false", false],
  ])("setSetting %s tells every window: %s", async (key, value, told) => {
    const { shell, emitted } = recordingShell();
    await new DesktopBridge(shell).setSetting(key, value);
    expect(emitted).toEqual(told ? [["live-setting-changed", { key, value }]] : []);
  });

  it("toggleMaximize restores a maximised window and maximises another", async () => {
    for (const [maximized, next] of [
      [true, "plugin:window|unmaximize"],
      [false, "plugin:window|maximize"],
    ] as const) {
      const { shell, calls } = recordingShell({ "plugin:window|is_maximized": maximized });
      await new DesktopBridge(shell).toggleMaximize();
      expect(calls.map((c) => c.cmd)).toEqual(["plugin:window|is_maximized", next]);
    }
  });

  it("getSnapshot wraps a rejection that is not an error object", async () => {
    const shell = recordingShell().shell;
    shell.invoke = () => Promise.reject("pipe closed");
    await expect(new DesktopBridge(shell).getSnapshot()).rejects.toThrowError("pipe closed");
  });

  it("getSnapshot takes the share module's transfers and leaves null members out", async () => {
    const { shell } = recordingShell({
      get_snapshot: {
        seq: 4,
        health: { uptime_secs: 1, memory_rss_bytes: null, subsystems: [] },
        network_ssid: null,
        visibility_expires_in_secs: null,
        auth: { signed_in: true, email: null, user_id: "u" },
        modules: [
          { module: "other", payload: { active_transfers: [9] } },
          { module: "share", payload: { active_transfers: [1], pending_offers: [2] } },
        ],
        paired_devices: [{ device_id: "d", platform: null, device_type: "phone" }],
      },
    });
    const snapshot = await new DesktopBridge(shell).getSnapshot();
    expect(snapshot.transfers).toEqual([1]);
    expect(snapshot.pending_transfers).toEqual([2]);
    expect(snapshot.pending_sas).toEqual([]);
    expect(snapshot.everyone_is_temporary).toBe(false);
    expect("network_ssid" in snapshot).toBe(false);
    expect("memory_rss_bytes" in snapshot.health).toBe(false);
    expect(snapshot.auth).toEqual({ signed_in: true, user_id: "u" });
    expect(snapshot.paired_devices[0]).not.toHaveProperty("platform");
    expect(snapshot.paired_devices[0]!.device_type).toBe("phone");
  });
});

describe("DesktopBridge.on", () => {
  it("hands the handler the payload only, until it is undone", async () => {
    const { shell, dispatch } = recordingShell();
    const seen: unknown[] = [];
    const off = new DesktopBridge(shell).on("resync", (payload) => seen.push(payload));
    await Promise.resolve();
    dispatch("resync", { a: 1 });
    off();
    dispatch("resync", { a: 2 });
    expect(seen).toEqual([{ a: 1 }]);
  });

  it("undone before its listen settles, it leaves no listener behind", async () => {
    const { shell, handlers, dispatch } = recordingShell();
    const registered = shell.listen;
    let settle!: () => void;
    // The subscription is in place only when the test says so.
    shell.listen = (event, handler) =>
      new Promise((resolve) => {
        settle = () => void registered(event, handler).then(resolve);
      });
    const seen: unknown[] = [];
    const off = new DesktopBridge(shell).on("resync", (payload) => seen.push(payload));
    off();
    settle();
    await new Promise((resolve) => setTimeout(resolve, 0));
    dispatch("resync", 1);
    expect(handlers.get("resync")).toEqual([]);
    expect(seen).toEqual([]);
  });
});

describe("save names", () => {
  it.each([
    ["report.pdf", "report.pdf"],
    ["../../.config/autostart/x.desktop", "x.desktop"],
    ["..\\..\\evil.exe", "evil.exe"],
    ["dir/", "File"],
    ["", "File"],
    [".", "File"],
    ["..", "File"],
    ["a/..", "File"],
    ["...", "..."],
  ])("%j is proposed as %j", (name, proposed) => {
    expect(safeFileName(name)).toBe(proposed);
  });

  it.each([
    ["/home/u/Downloads", "a.txt", "/home/u/Downloads/a.txt"],
    ["C:\\Users\\u", "a.txt", "C:\\Users\\u/a.txt"],
    [null, "a.txt", "a.txt"],
    [null, "../x", "x"],
  ])("save_dir %j and %j propose %j", (dir, name, path) => {
    expect(proposedSavePath(dir, name)).toBe(path);
  });

  it.each([
    [{ get_setting: "/d" }, "/d/x.desktop"],
    [{ get_setting: "" }, "x.desktop"],
    [{ get_setting: new Error("no service") }, "x.desktop"],
  ])("pickSavePath with %j proposes %j", async (answers, path) => {
    const { shell, calls } = recordingShell(answers);
    await new DesktopBridge(shell).pickSavePath("../../.config/autostart/x.desktop");
    expect(calls[1]).toEqual({ cmd: "plugin:dialog|save", args: { title: "Save as", defaultPath: path } });
  });

  it.each([
    [{ get_setting: "/d", "plugin:dialog|open": "/d/e" }, { defaultPath: "/d" }, "/d/e"],
    [{ get_setting: "" }, {}, null],
    [{ get_setting: new Error("no service"), "plugin:dialog|open": "/e" }, {}, "/e"],
  ])("pickFolder with %j opens at %j and answers %j", async (answers, start, chosen) => {
    const { shell, calls } = recordingShell(answers);
    expect(await new DesktopBridge(shell).pickFolder()).toBe(chosen);
    expect(calls.at(-1)).toEqual({
      cmd: "plugin:dialog|open",
      args: { directory: true, title: "Choose folder", ...start },
    });
  });

  it("pickFiles names each path by its last segment; a failing dialog gives none", async () => {
    const { shell } = recordingShell({ "plugin:dialog|open": ["/a/b.txt", "C:\\x\\y.png"] });
    const picked = await new DesktopBridge(shell, (key) => `T:${key}`).pickFiles();
    expect(picked).toEqual([
      { name: "b.txt", size: 0, handle: "/a/b.txt" },
      { name: "y.png", size: 0, handle: "C:\\x\\y.png" },
    ]);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const failing = recordingShell({ "plugin:dialog|open": new Error("no portal") });
    expect(await new DesktopBridge(failing.shell).pickFiles()).toEqual([]);
  });
});

describe("the shell shim", () => {
  it("an undefined reply rejects with no reply; err rejects with its value", async () => {
    window.__VELTRINO__ = {
      invoke: async (cmd: string) => (cmd === "dropped" ? undefined : Promise.reject("busy")),
      listen: async () => () => undefined,
      emit: async () => null,
      fileSrc: (p: string) => p,
      label: "tray-popover",
    };
    const shell = currentShell();
    expect(shell.label).toBe("tray-popover");
    await expect(shell.invoke("dropped")).rejects.toThrowError("no reply to dropped");
    await expect(shell.invoke("update_install")).rejects.toBe("busy");
  });
});
