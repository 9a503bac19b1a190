// The dialog plugin, loaded on first use.
import type { Shell } from "./shell";

export interface DialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

export function openDialog(shell: Shell, options: DialogOptions): Promise<unknown> {
  return shell.invoke("plugin:dialog|open", { ...options });
}

export function saveDialog(shell: Shell, options: DialogOptions): Promise<unknown> {
  return shell.invoke("plugin:dialog|save", { ...options });
}
