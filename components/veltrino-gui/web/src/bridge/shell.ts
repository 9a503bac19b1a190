// The one place that reaches the window shell's page interface. Everything else talks
// to the program through the DesktopBridge made from this shim.

export type Unlisten = () => void;

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface Shell {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  fileSrc(path: string): string;
  label: string;
}

declare global {
  interface Window {
    __VELTRINO__?: Partial<Shell>;
  }
}

// The shell's own invoke already rejects an empty reply; a page double may hand back
// undefined, which must not pass as a result either.
function wrapInvoke(raw: NonNullable<Shell["invoke"]>): Shell["invoke"] {
  return async (cmd, args) => {
    const reply = await raw(cmd, args ?? {});
    if (reply === undefined) throw new Error(`no reply to ${cmd}`);
    return reply;
  };
}

export function inShell(): boolean {
  return typeof window !== "undefined" && window.__VELTRINO__ !== undefined;
}

// The shim of this window, or one whose every call fails when the page runs in a plain
// browser (the views then show their unreachable states).
export function currentShell(): Shell {
  const shim = typeof window !== "undefined" ? window.__VELTRINO__ : undefined;
  if (!shim || typeof shim.invoke !== "function") {
    const missing = () => Promise.reject(new Error("not running in the desktop program"));
    return {
      invoke: missing,
      listen: missing,
      emit: missing,
      fileSrc: (path) => path,
      label: "main",
    };
  }
  return {
    invoke: wrapInvoke(shim.invoke.bind(shim)),
    listen: shim.listen!.bind(shim),
    emit: shim.emit!.bind(shim),
    fileSrc: shim.fileSrc!.bind(shim),
    label: typeof shim.label === "string" ? shim.label : "main",
  };
}
