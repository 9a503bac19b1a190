import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../../src/bridge/BridgeProvider";
import { DesktopBridge } from "../../src/bridge/desktop";
import type { Shell, ShellEvent } from "../../src/bridge/shell";
import { deviceColor, deviceHash, deviceIconKind } from "../../src/components/DeviceAvatar";
import { ToastStack } from "../../src/components/ToastStack";
import { useToasts, type ShowToast } from "../../src/state/toasts";
import { formatCountdown, UpdateBanner, visibilityLabel } from "../../src/views/WindowHeader";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.useRealTimers();
  delete window.__VELTRINO__;
});

describe("expiry badge and visibility", () => {
  it.each([
    [59.9, "0:59"],
    [600, "10:00"],
    [247, "4:07"],
    [0, "0:00"],
    [-1, undefined],
    [undefined, undefined],
    [Infinity, undefined],
    [NaN, undefined],
  ])("%s s shows %s", (seconds, text) => {
    expect(formatCountdown(seconds)).toBe(text);
  });

  it.each([
    ["everyone", "visibility.everyone.label", "🌍"],
    ["contacts_only", "visibility.contactsOnly.label", "👥"],
    ["none", "visibility.none.label", "🚫"],
    [undefined, "visibility.everyone.label", "🌍"],
    ["friends", "visibility.everyone.label", ""],
  ])("%s reads %s %s", (visibility, key, mark) => {
    expect(visibilityLabel(visibility)).toEqual({ key, mark });
  });
});

describe("deviceColor", () => {
  it("an empty id hashes to 0 and takes the first colour", () => {
    expect(deviceColor("")).toBe("#3B82F6");
  });

  it("a seed hashing to -2^31 takes the colour of 2^31 mod 8, not a negative index", () => {
    const seed = "polygenelubricants";
    expect(deviceHash(seed)).toBe(-2147483648);
    expect(deviceColor(seed)).toBe("#3B82F6");
  });

  it.each([
    ["a", 97 % 8],
    ["ab", (97 * 31 + 98) % 8],
  ])("%j takes palette entry %i", (id, index) => {
    const palette = ["#3B82F6", "#8B5CF6", "#EC4899", "#F59E0B", "#10B981", "#06B6D4", "#EF4444", "#6366F1"];
    expect(deviceColor(id)).toBe(palette[index]);
  });

  it.each([
    ["android", "Desktop", "laptop"],
    ["ios", undefined, "phone-ios"],
    ["android", "phone", "phone-android"],
    ["linux", "phone", "phone"],
    ["web", undefined, "globe"],
    [undefined, "TABLET", "tablet"],
    [undefined, undefined, "laptop"],
  ])("platform %s, type %s draws %s", (platform, type, kind) => {
    expect(deviceIconKind(platform, type)).toBe(kind);
  });
});

describe("toasts", () => {
  let show!: ShowToast;
  let dismiss!: (id: number) => void;

  function Harness() {
    const { toasts, showToast, dismissToast } = useToasts();
    show = showToast;
    dismiss = dismissToast;
    return <ToastStack toasts={toasts} onDismiss={dismissToast} />;
  }

  const shown = () => Array.from(container.querySelectorAll(".toast-message")).map((e) => e.textContent);

  it("stack in order of raising and each leaves after its own time", () => {
    vi.useFakeTimers();
    act(() => root.render(<Harness />));
    act(() => {
      show("error", { type: "error" });
      show("success", { type: "success" });
      show("plain");
      show("long", { duration: 15_000 });
    });
    expect(shown()).toEqual(["error", "success", "plain", "long"]);
    act(() => vi.advanceTimersByTime(3_999));
    expect(shown()).toEqual(["error", "success", "plain", "long"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(["error", "long"]);
    act(() => vi.advanceTimersByTime(3_999));
    expect(shown()).toEqual(["error", "long"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(["long"]);
    act(() => vi.advanceTimersByTime(6_999));
    expect(shown()).toEqual(["long"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("a dismissed toast stays gone; ids run on across lists", () => {
    vi.useFakeTimers();
    let otherShow!: ShowToast;
    function Other() {
      otherShow = useToasts().showToast;
      return null;
    }
    act(() =>
      root.render(
        <>
          <Harness />
          <Other />
        </>,
      ),
    );
    let first = 0;
    let second = 0;
    let third = 0;
    act(() => {
      first = show("a");
      second = otherShow("b");
      third = show("c");
    });
    expect([second - first, third - second]).toEqual([1, 1]);
    act(() => dismiss(first));
    act(() => dismiss(first));
    expect(shown()).toEqual(["c"]);
    act(() => vi.advanceTimersByTime(4_000));
    expect(shown()).toEqual([]);
  });

  it("an action runs and dismisses its toast", () => {
    act(() => root.render(<Harness />));
    const clicked = vi.fn();
    act(() => {
      show("with action", { action: { label: "Add", onClick: clicked } });
    });
    act(() => (container.querySelector(".toast-action") as HTMLButtonElement).click());
    expect(clicked).toHaveBeenCalledOnce();
    expect(shown()).toEqual([]);
  });
});

describe("UpdateBanner", () => {
  function shellWith(install: () => Promise<unknown>) {
    const handlers = new Map<string, (event: ShellEvent) => void>();
    const shell: Shell = {
      label: "main",
      invoke: async (cmd) => {
        if (cmd === "update_status") return { version: "2.0.0" };
        if (cmd === "update_install") return install();
        return null;
      },
      listen: async (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
      emit: async () => null,
      fileSrc: (p) => p,
    };
    window.__VELTRINO__ = shell;
    return { shell, handlers };
  }

  async function press() {
    await act(async () => (container.querySelector("button") as HTMLButtonElement).click());
  }

  it.each([
    ["busy", "Possible as soon as nothing is being sent or streamed"],
    ["no update is ready", "Update failed: no update is ready"],
    ["Busy", "Update failed: Busy"],
    ["busy ", "Update failed: busy "],
  ])("an install refused with %j shows %j", async (refusal, line) => {
    const { shell } = shellWith(() => Promise.reject(refusal));
    await act(async () => root.render(<BridgeProvider bridge={new DesktopBridge(shell)}><UpdateBanner /></BridgeProvider>));
    expect(container.textContent).toContain("Veltrino 2.0.0");
    await press();
    expect(container.querySelector(".update-detail")?.textContent).toBe(line);
    expect((container.querySelector("button") as HTMLButtonElement).disabled).toBe(false);
  });

  it("update-ready after a failed install clears the failure", async () => {
    const { shell, handlers } = shellWith(() => Promise.reject("no update is ready"));
    await act(async () => root.render(<BridgeProvider bridge={new DesktopBridge(shell)}><UpdateBanner /></BridgeProvider>));
    await press();
    expect(container.querySelector(".update-failed")).not.toBeNull();
    await act(async () => handlers.get("update-ready")!({ event: "update-ready", payload: { version: "2.0.1" } }));
    expect(container.querySelector(".update-detail")).toBeNull();
    expect(container.textContent).toContain("Veltrino 2.0.1");
  });

  it("outside the window shell it never shows", async () => {
    const shell = shellWith(() => Promise.resolve(null)).shell;
    delete window.__VELTRINO__;
    await act(async () => root.render(<BridgeProvider bridge={new DesktopBridge(shell)}><UpdateBanner /></BridgeProvider>));
    expect(container.innerHTML).toBe("");
  });
});
