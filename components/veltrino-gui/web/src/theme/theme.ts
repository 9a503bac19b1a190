// The colour theme: a preference kept in local storage, resolved against the system's
// dark-mode setting and applied as an attribute on the root element.
export type ThemePreference = "light" | "dark" | "system";
export type Theme = "light" | "dark";

export const THEME_KEY = "theme";

export function readThemePreference(text: unknown): ThemePreference {
  return text === "light" || text === "dark" ? text : "system";
}

export function resolveTheme(preference: ThemePreference, systemDark: boolean): Theme {
  if (preference === "system") return systemDark ? "dark" : "light";
  return preference;
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemIsDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

export function applyTheme(theme: Theme): void {
  if (theme === "light") document.documentElement.setAttribute("data-theme", "light");
  else document.documentElement.removeAttribute("data-theme");
}

export function followSystemTheme(callback: (dark: boolean) => void): () => void {
  if (typeof matchMedia !== "function") return () => undefined;
  const query = matchMedia(DARK_QUERY);
  const listener = (event: MediaQueryListEvent) => callback(event.matches);
  query.addEventListener("change", listener);
  return () => query.removeEventListener("change", listener);
}

export function storedThemePreference(): ThemePreference {
  try {
    return readThemePreference(localStorage.getItem(THEME_KEY));
  } catch {
    return "system";
  }
}
