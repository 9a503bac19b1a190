// Fills a catalogue text: named placeholders "{name}" and plural forms
// "{count, plural, =N {…} one {…} other {…}}" with "#" for the number. The same rules
// as the service's and the command line's formatter, so every client shows a text the
// same way: what cannot be filled is written back, never thrown.

export type MessageValue = string | number | bigint;
export type MessageArgs = ReadonlyArray<readonly [string, MessageValue]>;

const INT64_MAX = (1n << 63n) - 1n;
const INT64_MIN = -(1n << 63n);

const LEADING_SPACE = /^\p{White_Space}+/u;
const TRAILING_SPACE = /\p{White_Space}+$/u;

function trimStart(text: string): string {
  return text.replace(LEADING_SPACE, "");
}

function trim(text: string): string {
  return trimStart(text).replace(TRAILING_SPACE, "");
}

// An optional sign and then decimal digits only; anything else, and a number outside
// the signed 64-bit range, is 0.
export function parseSignedDecimal(text: string): bigint {
  if (!/^[+-]?[0-9]+$/.test(text)) return 0n;
  const value = BigInt(text);
  return value < INT64_MIN || value > INT64_MAX ? 0n : value;
}

function matchingBrace(text: string, open: number): number {
  let depth = 0;
  for (let at = open; at < text.length; at++) {
    if (text[at] === "{") depth++;
    else if (text[at] === "}" && --depth === 0) return at;
  }
  return -1;
}

// The branch grammar knows only ASCII white space, and not vertical tab.
function isBranchSpace(c: string): boolean {
  return c === " " || c === "\t" || c === "\n" || c === "\f" || c === "\r";
}

interface Branch {
  exact: boolean;
  number: bigint;
  name: string;
  body: string;
}

function forEachBranch(text: string, visit: (branch: Branch) => boolean): void {
  let at = 0;
  const skipSpace = () => {
    while (at < text.length && isBranchSpace(text[at]!)) at++;
  };
  for (;;) {
    skipSpace();
    if (at === text.length) return;
    const selectorStart = at;
    while (at < text.length && !isBranchSpace(text[at]!) && text[at] !== "{") at++;
    const selector = text.slice(selectorStart, at);
    skipSpace();
    if (at === text.length || text[at] !== "{") return;
    const close = matchingBrace(text, at);
    const body = close < 0 ? text.slice(at + 1) : text.slice(at + 1, close);
    at = close < 0 ? text.length : close + 1;
    const exact = selector.startsWith("=");
    const branch: Branch = {
      exact,
      number: exact ? parseSignedDecimal(selector.slice(1)) : 0n,
      name: exact ? "" : selector,
      body,
    };
    if (!visit(branch)) return;
  }
}

function findArgument(args: MessageArgs, name: string): MessageValue | undefined {
  for (const [argName, value] of args) {
    if (argName === name) return value;
  }
  return undefined;
}

function countOf(value: MessageValue | undefined): bigint {
  if (value === undefined) return 0n;
  if (typeof value === "bigint") return value;
  if (typeof value === "number") return Number.isInteger(value) ? BigInt(value) : BigInt(Math.trunc(value));
  return parseSignedDecimal(value);
}

function formatPlural(name: string, branchText: string, args: MessageArgs): string {
  const value = countOf(findArgument(args, name));
  const category = value === 1n ? "one" : "other";
  let exactBody: string | undefined;
  let categoryBody: string | undefined;
  let otherBody: string | undefined;
  forEachBranch(branchText, (branch) => {
    if (branch.exact) {
      if (branch.number === value) exactBody = branch.body;
    } else {
      if (categoryBody === undefined && branch.name === category) categoryBody = branch.body;
      if (otherBody === undefined && branch.name === "other") otherBody = branch.body;
    }
    return exactBody === undefined;
  });
  const chosen = exactBody ?? categoryBody ?? otherBody;
  if (chosen === undefined) return value.toString();
  return formatInto(chosen, args, value);
}

function formatPlaceholder(content: string, args: MessageArgs): string {
  const comma = content.indexOf(",");
  if (comma >= 0) {
    let rest = trimStart(content.slice(comma + 1));
    if (rest.startsWith("plural")) {
      rest = trimStart(rest.slice("plural".length));
      if (rest.startsWith(",")) rest = trimStart(rest.slice(1));
      return formatPlural(trim(content.slice(0, comma)), rest, args);
    }
  }
  const name = trim(content);
  const value = findArgument(args, name);
  if (value === undefined) return `{${name}}`;
  if (typeof value === "string") return value;
  return countOf(value).toString();
}

function formatInto(message: string, args: MessageArgs, count: bigint | undefined): string {
  const specials = count === undefined ? /\{/g : /[{#]/g;
  let out = "";
  let at = 0;
  while (at < message.length) {
    specials.lastIndex = at;
    const found = specials.exec(message);
    if (!found) return out + message.slice(at);
    const special = found.index;
    out += message.slice(at, special);
    if (message[special] === "#") {
      out += count!.toString();
      at = special + 1;
      continue;
    }
    const close = matchingBrace(message, special);
    if (close < 0) return out + formatPlaceholder(message.slice(special + 1), args);
    out += formatPlaceholder(message.slice(special + 1, close), args);
    at = close + 1;
  }
  return out;
}

export function formatMessage(message: string, args: MessageArgs = [], count?: bigint): string {
  return formatInto(message, args, count);
}

// Named parameters as the views pass them; other value kinds are shown as text.
export function argsFromParams(params: Record<string, unknown> | undefined): [string, MessageValue][] {
  if (!params) return [];
  return Object.entries(params).map(([name, value]) => [
    name,
    typeof value === "number" || typeof value === "bigint" || typeof value === "string" ? value : String(value),
  ]);
}
