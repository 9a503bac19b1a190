// Rules of the file-manager introduction: which manager counts, which ending the step
// shows, and which picture it draws.

export interface ManagerState {
  state: string;
  scope?: string;
  package?: string;
}

export interface ManagerEntry {
  kind: string;
  variant?: string | null;
  state: ManagerState;
  can_install: boolean;
  running?: boolean;
}

export interface FileManagerReport {
  primary?: string | null;
  managers: ManagerEntry[];
}

export type Ending = "loading" | "unavailable" | "installed" | "needs_package" | "needs_package_manual" | "needs_click";
export type PictureKind = "nautilus" | "nautilus-scripts" | "dolphin" | "thunar" | "generic";

export function primaryManager(report: FileManagerReport | undefined): ManagerEntry | undefined {
  const managers = Array.isArray(report?.managers) ? report.managers : [];
  if (managers.length === 0) return undefined;
  return managers.find((manager) => manager.kind === report?.primary) ?? managers[0];
}

export function ending(loading: boolean, report: FileManagerReport | undefined): Ending {
  if (loading) return "loading";
  const primary = primaryManager(report);
  if (!primary) return "unavailable";
  const state = primary.state?.state;
  if (state === "installed") return "installed";
  if (state === "needs_package") return primary.can_install ? "needs_package" : "needs_package_manual";
  if (state === "not_installed" && primary.can_install) return "needs_click";
  return "unavailable";
}

// This program reports the Linux file managers; any other kind draws the generic menu.
export function pictureKind(report: FileManagerReport | undefined): PictureKind {
  const primary = primaryManager(report);
  if (!primary) return "generic";
  if (primary.kind === "nautilus") return primary.variant === "scripts" ? "nautilus-scripts" : "nautilus";
  if (primary.kind === "dolphin" || primary.kind === "thunar") return primary.kind;
  return "generic";
}

// The error line's reason.
export function failureReason(error: unknown, moveToApplications: string): string {
  const text = error instanceof Error ? error.message : String(error);
  return text === "move-to-applications" ? moveToApplications : text;
}

// The body with every occurrence of the entry label marked for bold.
export function splitLabel(body: string, label: string): { text: string; bold: boolean }[] {
  if (label === "") return [{ text: body, bold: false }];
  const parts: { text: string; bold: boolean }[] = [];
  body.split(label).forEach((text, index) => {
    if (index > 0) parts.push({ text: label, bold: true });
    if (text !== "") parts.push({ text, bold: false });
  });
  return parts;
}
