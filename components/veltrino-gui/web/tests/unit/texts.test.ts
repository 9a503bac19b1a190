import { describe, expect, it } from "vitest";
import cases from "@format-cases/format_cases.json";
import { formatMessage, type MessageValue } from "../../src/i18n/format";
import { deriveLanguage, lookup, translate, withPeerName } from "../../src/i18n/language";

interface Row {
  message: string;
  args: { name: string; text?: string; number?: number }[];
  expected: string;
}

describe("formatMessage runs the service's case table", () => {
  it.each((cases as Row[]).map((row) => [row.message, row] as const))("%j", (_message, row) => {
    const args = row.args.map((arg) => [arg.name, (arg.text ?? arg.number) as MessageValue] as const);
    expect(formatMessage(row.message, args)).toBe(row.expected);
  });

  it("counts as text are read in 64 bits exactly", () => {
    const message = "{count, plural, =9007199254740993 {exact} other {#}}";
    expect(formatMessage(message, [["count", "9007199254740993"]])).toBe("exact");
    expect(formatMessage(message, [["count", "9007199254740992"]])).toBe("9007199254740992");
    expect(formatMessage(message, [["count", "9223372036854775808"]])).toBe("0");
  });
});

describe("lookup", () => {
  it.each([
    ["de", "nav.devices", "Geräte"],
    ["en", "nav.devices", "Devices"],
    ["de", "no.such.key", "no.such.key"],
    ["en", "no.such.key", "no.such.key"],
  ] as const)("%s %s is %s", (language, key, text) => {
    expect(lookup(language, key)).toBe(text);
  });

  it("fills placeholders and leaves a missing one written back", () => {
    expect(translate("en", "health.connectingTo", { name: "background service" })).toBe(
      "Connecting to background service…",
    );
    expect(translate("de", "health.connectingTo")).toBe("Verbinde mit {name}…");
  });
});

describe("deriveLanguage", () => {
  it.each([
    ["de", "en-US", "de"],
    ["en", "de-DE", "en"],
    ["system", "de-AT", "de"],
    ["system", "DE", "de"],
    ["system", "fr", "en"],
    [undefined, "de-DE", "de"],
    [undefined, undefined, "en"],
    ["DE", "en-US", "en"],
    ["DE", "de-CH", "de"],
    ["fr", "en-GB", "en"],
  ] as const)("setting %s with UI language %s gives %s", (setting, ui, language) => {
    expect(deriveLanguage(setting, ui)).toBe(language);
  });
});

describe("withPeerName", () => {
  it.each([
    [{ peer_name: "Ann" }, "en", { peer_name: "Ann" }],
    [{ peer_name: "" }, "en", { peer_name: "Unknown device" }],
    [undefined, "de", { peer_name: "Unbekanntes Gerät" }],
    [{ size: 3 }, "en", { size: 3, peer_name: "Unknown device" }],
  ] as const)("%j in %s", (params, language, expected) => {
    expect(withPeerName(params as Record<string, unknown> | undefined, language)).toEqual(expected);
  });
});
