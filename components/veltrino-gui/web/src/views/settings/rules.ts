// The settings tab's rules that need no page: how stored settings read, how a change is
// saved or rolled back, and the small decisions of the sections.

// The settings the tab reads when it opens, and what each control shows.
export interface SettingValues {
  save_dir: string;
  auto_accept_save_dir: string;
  show_popup: boolean;
  play_sound: boolean;
  language: "system" | "en" | "de";
  ask_save_location: boolean;
  auto_accept_own_devices: boolean;
  ble_discovery: boolean;
  auto_send_diagnostics: boolean;
  transfer_timeout: number;
}

export type SettingKey = keyof SettingValues;

export const DEFAULT_SAVE_DIR = "~/Downloads";

const onUnlessFalse = (text: string | null) => text !== "false";
const offUnlessTrue = (text: string | null) => text === "true";
const nonEmpty = (fallback: string) => (text: string | null) => (text !== null && text !== "" ? text : fallback);

// A missing setting reads as null. A default-on switch is off only for the exact text
// "false", a default-off one on only for the exact text "true".
export const SETTING_READS: { [K in SettingKey]: (text: string | null) => SettingValues[K] } = {
  save_dir: nonEmpty(DEFAULT_SAVE_DIR),
  auto_accept_save_dir: nonEmpty(""),
  show_popup: onUnlessFalse,
  play_sound: onUnlessFalse,
  language: (text) => (text === "en" || text === "de" || text === "system" ? text : "system"),
  ask_save_location: offUnlessTrue,
  auto_accept_own_devices: onUnlessFalse,
  ble_discovery: onUnlessFalse,
  auto_send_diagnostics: onUnlessFalse,
  transfer_timeout: (text) => {
    if (text === null || !/^[0-9]+$/.test(text)) return 30;
    const value = Number.parseInt(text, 10);
    return value > 0 ? value : 30;
  },
};

export const SETTING_KEYS = Object.keys(SETTING_READS) as SettingKey[];

export function readSetting<K extends SettingKey>(key: K, stored: unknown): SettingValues[K] {
  return SETTING_READS[key](typeof stored === "string" ? stored : null);
}

export function defaultSettings(): SettingValues {
  const values = {} as Record<SettingKey, unknown>;
  for (const key of SETTING_KEYS) values[key] = SETTING_READS[key](null);
  return values as unknown as SettingValues;
}

// Reads every setting by its own call; a failed read leaves that control as missing.
export async function loadSettings(read: (key: string) => Promise<unknown>): Promise<SettingValues> {
  const values = defaultSettings() as unknown as Record<SettingKey, unknown>;
  await Promise.all(
    SETTING_KEYS.map(async (key) => {
      try {
        values[key] = readSetting(key, await read(key));
      } catch (error) {
        console.warn(`Failed to load ${key}:`, error);
      }
    }),
  );
  return values as unknown as SettingValues;
}

export function settingText(value: unknown): string {
  return typeof value === "boolean" ? (value ? "true" : "false") : String(value);
}

export interface SaveHooks<T> {
  show: (value: T) => void;
  write: (key: string, value: string) => Promise<unknown>;
  saved: () => void;
  failed: () => void;
}

// Shows the new value at once and writes it; a failed write puts the previous value back.
export async function saveSetting<T>(key: string, value: T, previous: T, hooks: SaveHooks<T>): Promise<boolean> {
  hooks.show(value);
  try {
    await hooks.write(key, settingText(value));
    hooks.saved();
    return true;
  } catch (error) {
    console.warn(`Failed to set ${key}:`, error);
    hooks.show(previous);
    hooks.failed();
    return false;
  }
}

// The device name a field change stores: trimmed, never empty, never the current one.
export function nameToSave(typed: string, current: string): string | null {
  const name = typed.trim();
  return name !== "" && name !== current ? name : null;
}

// "{time} left" beside Everyone: whole minutes, a colon and two-digit seconds.
export function timeLeft(seconds: unknown): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return null;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

export const TIMEOUT_CHOICES = [30, 60, 120] as const;

// File-manager entries as the file-manager commands report them.
export type FileManagerState =
  | { state: "installed"; scope?: string }
  | { state: "not_installed" }
  | { state: "needs_package"; package?: string };

export interface FileManagerStatus {
  kind: string;
  variant?: string | null;
  state: FileManagerState;
  can_install?: boolean;
  can_remove?: boolean;
  running?: boolean;
}

export interface FileManagerReport {
  primary?: string;
  managers: FileManagerStatus[];
}

export function readReport(value: unknown): FileManagerReport | null {
  if (!value || typeof value !== "object") return null;
  const managers = (value as { managers?: unknown }).managers;
  if (!Array.isArray(managers)) return null;
  return { primary: (value as { primary?: string }).primary, managers: managers as FileManagerStatus[] };
}

export function entryInstalled(manager: FileManagerStatus): boolean {
  return manager.state?.state === "installed";
}

export function toggleDisabled(manager: FileManagerStatus, changeRunning: boolean): boolean {
  const on = entryInstalled(manager);
  if (changeRunning) return true;
  if (on && (manager.state as { scope?: string }).scope === "system") return true;
  if (on && manager.can_remove === false) return true;
  if (!on && manager.can_install === false) return true;
  return false;
}

// The reason a failed file-manager change shows.
export function changeFailureReason(error: unknown, moveText: string): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  return text === "move-to-applications" ? moveText : text;
}

// One notice per subsystem name that reports "ble" as unavailable.
export function discoveryNotices(subsystems: { name: string; state: unknown }[] | undefined): { name: string; key: string }[] {
  const notices: { name: string; key: string }[] = [];
  for (const subsystem of subsystems ?? []) {
    if (subsystem.name === "ble" && subsystem.state === "unavailable" && !notices.some((n) => n.name === subsystem.name)) {
      notices.push({ name: subsystem.name, key: "settings.preferences.bleUnavailable" });
    }
  }
  return notices;
}
