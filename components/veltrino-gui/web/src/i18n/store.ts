// The page's current language; every window keeps its own and switches without reload.
import { useSyncExternalStore } from "react";
import { deriveLanguage, translate, withPeerName, type Language } from "./language";

let current: Language = deriveLanguage();
const listeners = new Set<() => void>();

export function currentLanguage(): Language {
  return current;
}

export function setLanguage(language: Language): void {
  if (language === current) return;
  current = language;
  document.documentElement.lang = language;
  for (const listener of Array.from(listeners)) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export type Reader = (key: string) => Promise<unknown>;
export type Writer = (key: string, value: string) => Promise<unknown>;

export async function applyLanguageSetting(read: Reader): Promise<void> {
  let value: unknown;
  try {
    value = await read("language");
  } catch {
    value = undefined;
  }
  setLanguage(deriveLanguage(value));
}

export async function storeLanguageSetting(write: Writer, value: "system" | "en" | "de"): Promise<void> {
  await write("language", value);
  setLanguage(deriveLanguage(value === "system" ? undefined : value));
}

export function t(key: string, params?: Record<string, unknown>): string {
  return translate(current, key, params);
}

export interface Translation {
  language: Language;
  t: (key: string, params?: Record<string, unknown>) => string;
  peer: (params?: Record<string, unknown>) => Record<string, unknown>;
}

export function useTranslation(): Translation {
  const language = useSyncExternalStore(subscribe, currentLanguage, currentLanguage);
  return {
    language,
    t: (key, params) => translate(language, key, params),
    peer: (params) => withPeerName(params, language),
  };
}
