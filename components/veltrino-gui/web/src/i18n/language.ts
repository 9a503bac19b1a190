// Which language a window shows, and the translation of catalogue keys into it.
import en from "@catalogues/en.json";
import de from "@catalogues/de.json";
import { argsFromParams, formatMessage } from "./format";

export type Language = "en" | "de";

const catalogues: Record<Language, Record<string, string>> = { en, de };

function uiLanguage(): string | undefined {
  return typeof navigator !== "undefined" && navigator.language ? navigator.language : undefined;
}

// "en" and "de" as they are; anything else ("system", no setting, another language)
// follows the webview's UI language, of which only a German prefix gives German.
export function deriveLanguage(value?: unknown, ui: string | undefined = uiLanguage()): Language {
  if (value === "en" || value === "de") return value;
  return (ui ?? "en").toLowerCase().startsWith("de") ? "de" : "en";
}

// German, then English, then the key itself.
export function lookup(language: Language, key: string): string {
  return catalogues[language][key] ?? catalogues.en[key] ?? key;
}

export function translate(language: Language, key: string, params?: Record<string, unknown>): string {
  return formatMessage(lookup(language, key), argsFromParams(params));
}

// Diagnosis texts name the peer; without one they say "Unknown device".
export function withPeerName(
  params: Record<string, unknown> | undefined,
  language: Language,
): Record<string, unknown> {
  const name = params?.peer_name;
  if (typeof name === "string" && name !== "") return params!;
  return { ...params, peer_name: translate(language, "device.unknownDevice") };
}
