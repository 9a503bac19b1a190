// Small rules of the incoming cards: how long they wait, and what a swipe means.

export const DEFAULT_TIMEOUT_S = 30;

// A decimal whole number above 0 at the start (leading blanks skipped, the rest
// ignored); "+5", "-5", "0" and anything else keep 30 s.
export function transferTimeout(value: unknown): number {
  if (typeof value !== "string") return DEFAULT_TIMEOUT_S;
  const match = /^ *(\d+)/.exec(value);
  if (!match) return DEFAULT_TIMEOUT_S;
  const seconds = Number(match[1]);
  return seconds > 0 && Number.isSafeInteger(seconds) ? seconds : DEFAULT_TIMEOUT_S;
}

export const SWIPE_FALLBACK_PX = 300;

// The card follows a quarter of the pointer's way.
export function swipeOffset(way: number): number {
  return way / 4;
}

export function swipeOutcome(way: number, width: number | undefined): "accept" | "decline" | undefined {
  const threshold = width && width > 0 ? width * 0.4 : SWIPE_FALLBACK_PX;
  if (way > threshold) return "accept";
  if (way < -threshold) return "decline";
  return undefined;
}
