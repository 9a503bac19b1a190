// Web addresses, e-mail addresses and phone numbers inside a received text, found from
// left to right.

export type Segment =
  | { kind: "text"; text: string }
  | { kind: "web" | "email" | "phone"; text: string; href: string };

const WEB = String.raw`https?:\/\/[^\s<>'")\]]+`;
const EMAIL = String.raw`[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`;
const PHONE = String.raw`(?:(?:\+?1|\+)[-. ]?)?(?:\(\d{3}\)|\d{3})[-. ]?\d{3}[-. ]?\d{4}`;
const LINK = new RegExp(`(${WEB})|(${EMAIL})|(${PHONE})`, "g");
const WEB_ONLY = new RegExp(`(${WEB})`, "g");

// `webOnly` finds web addresses alone (the popups link nothing else).
export function findLinks(text: string, webOnly = false): Segment[] {
  const segments: Segment[] = [];
  let at = 0;
  for (const match of text.matchAll(webOnly ? WEB_ONLY : LINK)) {
    const start = match.index;
    if (start > at) segments.push({ kind: "text", text: text.slice(at, start) });
    const found = match[0];
    if (match[1]) segments.push({ kind: "web", text: found, href: found });
    else if (match[2]) segments.push({ kind: "email", text: found, href: `mailto:${found}` });
    else segments.push({ kind: "phone", text: found, href: `tel:${found.replace(/[\s()-]/g, "")}` });
    at = start + found.length;
  }
  if (at < text.length) segments.push({ kind: "text", text: text.slice(at) });
  return segments;
}

export function isSingleWebAddress(text: string): boolean {
  return /^https?:\/\/\S+$/.test(text.trim());
}
