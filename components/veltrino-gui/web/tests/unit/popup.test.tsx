// The incoming popups on fake timers: countdowns and their holds, the configured asking
// time, the receiving state's events, and the ways a popup closes.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PopupView } from "../../src/views/popup/PopupView";
import { buttonNamed, click, mountInto, scriptedShell, settle, type Script } from "./scriptedShell";

const OFFER = {
  mode: "file",
  transfer_id: "t-1",
  sender_name: "Ann",
  sender_device_id: "dev-ann",
  file_name: "notes.pdf",
  file_size: 2048,
  file_count: 1,
  received: false,
};

let unmount: (() => void) | undefined;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  unmount?.();
  unmount = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open(script: Script) {
  const double = scriptedShell(script);
  const mounted = mountInto(<PopupView search="?popup=true&id=p-1" />, double.bridge);
  unmount = mounted.unmount;
  await settle();
  await settle();
  return { ...double, container: mounted.container };
}

const seconds = (s: number) => act(async () => void (await vi.advanceTimersByTimeAsync(s * 1000)));
const closed = (calls: { cmd: string }[]) => calls.some((call) => call.cmd === "plugin:window|close");

function hover(element: Element, on: boolean) {
  act(() => {
    element.dispatchEvent(new MouseEvent(on ? "pointerover" : "pointerout", { bubbles: true, relatedTarget: null }));
  });
}

describe("asking countdown", () => {
  it.each([
    ["missing", undefined, 30],
    ["abc", "abc", 30],
    ["0", "0", 30],
    ["-5", "-5", 30],
    ["60", "60", 60],
  ])("transfer_timeout %s declines after %s s", async (_name, value, after) => {
    const { commands } = await open({
      popup_payload: () => OFFER,
      "get_setting:transfer_timeout": () => (value === undefined ? null : value),
    });
    await seconds(after - 1);
    expect(commands("reject_transfer")).toEqual([]);
    await seconds(1);
    expect(commands("reject_transfer")).toEqual([{ cmd: "reject_transfer", args: { transferId: "t-1" } }]);
    await settle();
    expect(closed(commands("plugin:window|close"))).toBe(true);
  });

  it("a configured time that arrives late restarts the countdown at its value", async () => {
    let answer: (value: string) => void = () => undefined;
    const { commands } = await open({
      popup_payload: () => OFFER,
      "get_setting:transfer_timeout": () => new Promise((resolve) => (answer = resolve)),
    });
    await seconds(20);
    await act(async () => answer("60"));
    await seconds(59);
    expect(commands("reject_transfer")).toEqual([]);
    await seconds(1);
    expect(commands("reject_transfer")).toHaveLength(1);
  });

  it("holds while hovered and resumes where it stopped", async () => {
    const { commands, container } = await open({ popup_payload: () => OFFER });
    await seconds(10);
    hover(container.querySelector(".popup-card")!, true);
    await seconds(300);
    expect(commands("reject_transfer")).toEqual([]);
    hover(container.querySelector(".popup-card")!, false);
    await seconds(19);
    expect(commands("reject_transfer")).toEqual([]);
    await seconds(1);
    expect(commands("reject_transfer")).toHaveLength(1);
  });

  it("holds while the save dialog is open; a cancelled dialog resumes the countdown", async () => {
    let choose: (path: unknown) => void = () => undefined;
    const { commands, container } = await open({
      popup_payload: () => OFFER,
      "get_setting:ask_save_location": () => "true",
      "plugin:dialog|save": () => new Promise((resolve) => (choose = resolve)),
    });
    await seconds(5);
    click(buttonNamed(container, "Accept"));
    await act(async () => void (await vi.dynamicImportSettled()));
    await settle();
    expect(commands("plugin:dialog|save")[0]?.args).toMatchObject({ title: "Save as", defaultPath: "notes.pdf" });
    await seconds(120);
    expect(commands("reject_transfer")).toEqual([]);
    await act(async () => choose(null));
    expect(commands("accept_transfer")).toEqual([]);
    await seconds(24);
    expect(commands("reject_transfer")).toEqual([]);
    await seconds(1);
    expect(commands("reject_transfer")).toHaveLength(1);
  });
});

describe("receiving", () => {
  const progress = (id: string) => ({ transfer_id: id, progress: { transfer_id: id, bytes_transferred: 50, total_bytes: 100, speed_bps: 10 } });

  it("ignores other transfers' events and follows its own", async () => {
    const { container, dispatch } = await open({ popup_payload: () => ({ ...OFFER, received: true }) });
    const title = () => container.querySelector(".popup-title")?.textContent;
    expect(title()).toBe("Receiving from Ann");
    await dispatch("transfer-progress", progress("other"));
    await dispatch("transfer-complete", { transfer_id: "other", path: "/x" });
    await dispatch("transfer-failed", { transfer_id: "other" });
    expect(title()).toBe("Receiving from Ann");
    expect(container.querySelector(".popup-percent")?.textContent).toBe("0%");
    await dispatch("transfer-progress", progress("t-1"));
    expect(container.querySelector(".popup-percent")?.textContent).toBe("50%");
    await dispatch("transfer-complete", { transfer_id: "t-1", path: "/home/ann/notes.pdf" });
    expect(title()).toBe("Transfer complete");
  });

  it("an auto-accepted popup closes after 20 s without progress; each progress restarts that", async () => {
    const { calls, dispatch } = await open({ popup_payload: () => ({ ...OFFER, received: true }) });
    await seconds(19);
    await dispatch("transfer-progress", progress("t-1"));
    await seconds(19);
    await dispatch("transfer-progress", progress("other"));
    await seconds(0.5);
    expect(closed(calls)).toBe(false);
    await seconds(0.5);
    expect(closed(calls)).toBe(true);
  });

  it("an accepted popup has no idle timer, grows to 400 × 240 and accepts without a dialog", async () => {
    const { calls, commands, container } = await open({ popup_payload: () => OFFER });
    click(buttonNamed(container, "Accept"));
    await settle();
    await settle();
    expect(commands("accept_transfer")[0]?.args).toEqual({ transferId: "t-1", savePath: null });
    expect(commands("plugin:window|set_size")[0]?.args).toEqual({ label: "transfer-popup-1", width: 400, height: 240 });
    await seconds(120);
    expect(closed(calls)).toBe(false);
  });

  it("a file that finishes before the accept's answer comes back ends complete", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { container, dispatch } = await open({
      popup_payload: () => OFFER,
      accept_transfer: () => new Promise((resolve) => (answer = resolve)),
    });
    click(buttonNamed(container, "Accept"));
    await settle();
    await settle();
    await dispatch("transfer-complete", { transfer_id: "t-1", path: "/home/ann/notes.pdf" });
    await act(async () => answer(null));
    await settle();
    expect(container.querySelector(".popup-title")?.textContent).toBe("Transfer complete");
  });

  it.each([
    ["transfer-complete", 30, { transfer_id: "t-1", path: "/d/notes.pdf" }],
    ["transfer-failed", 5, { transfer_id: "t-1" }],
  ])("after %s the popup closes %i s later", async (event, after, payload) => {
    const { calls, dispatch } = await open({ popup_payload: () => ({ ...OFFER, received: true }) });
    await dispatch(event, payload);
    await seconds(after - 1);
    expect(closed(calls)).toBe(false);
    await seconds(1);
    expect(closed(calls)).toBe(true);
  });
});

describe("closing on failure", () => {
  it.each([
    ["a failed payload", { popup_payload: () => Promise.reject("unknown id") }],
    ["a failed accept", { popup_payload: () => OFFER, accept_transfer: () => Promise.reject("gone") }],
  ] as [string, Script][])("%s closes the window", async (_name, script) => {
    const { calls, container } = await open(script);
    const accept = buttonNamed(container, "Accept");
    if (accept) click(accept);
    await settle();
    await settle();
    expect(closed(calls)).toBe(true);
    expect(calls.filter((call) => call.cmd === "plugin:window|set_size")).toEqual([]);
  });

  it("asks the payload with the query's id", async () => {
    const { commands } = await open({ popup_payload: () => OFFER });
    expect(commands("popup_payload")).toEqual([{ cmd: "popup_payload", args: { id: "p-1" } }]);
  });
});
