// The shell plugin's open operation, loaded on first use. The program's own filter
// decides which addresses pass.
import type { Shell } from "./shell";

export function openWithSystem(shell: Shell, target: string): Promise<unknown> {
  return shell.invoke("plugin:shell|open", { path: target });
}
