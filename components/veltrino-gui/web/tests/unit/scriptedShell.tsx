// A scripted window shell for jsdom view tests: each command answers from a table of
// functions (a missing one answers null), every call is recorded, and events can be
// handed to the page's listeners.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { BridgeProvider } from "../../src/bridge/BridgeProvider";
import { DesktopBridge } from "../../src/bridge/desktop";
import type { Shell, ShellEvent } from "../../src/bridge/shell";
import { t } from "../../src/i18n/store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Script = Record<string, (args: Record<string, unknown>) => unknown>;

export function scriptedShell(script: Script = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<(event: ShellEvent) => void>>();
  const shell: Shell = {
    label: "transfer-popup-1",
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const key = cmd === "get_setting" ? `get_setting:${String(args.key)}` : cmd;
      const answer = script[key] ?? script[cmd];
      return answer ? answer(args) : null;
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
    emit: async (event, payload) => {
      calls.push({ cmd: "emit", args: { event, payload } });
      return null;
    },
    fileSrc: (path) => `file-src:${path}`,
  };
  const dispatch = (event: string, payload: unknown = null) =>
    act(async () => {
      for (const handler of Array.from(handlers.get(event) ?? [])) handler({ event, payload });
    });
  const commands = (cmd: string) => calls.filter((call) => call.cmd === cmd);
  return { shell, calls, dispatch, commands, bridge: new DesktopBridge(shell, t) };
}

// Lets pending promises settle inside act.
export const settle = () => act(async () => undefined);

export function mountInto(element: ReactNode, bridge: DesktopBridge): { container: HTMLDivElement; root: Root; unmount: () => void } {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  act(() => root.render(<BridgeProvider bridge={bridge}>{element}</BridgeProvider>));
  return {
    container,
    root,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export function click(element: Element | null | undefined) {
  if (!element) throw new Error("nothing to click");
  act(() => (element as HTMLElement).click());
}

export function buttonNamed(container: Element, name: string): HTMLButtonElement | undefined {
  return Array.from(container.querySelectorAll("button")).find(
    (button) => button.textContent?.trim() === name || button.getAttribute("aria-label") === name,
  );
}
