// The devices tab's pure rules: order, filters, busy devices, share batches, the
// transfer lists, formats, the pairing reducer, timeouts, links and swipes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deviceSections, readFrequency, recordSend, type Device } from "../../src/views/devices/devices";
import { BusyDeviceTracker } from "../../src/views/devices/busy";
import { ShareBatches, queuedFiles } from "../../src/views/devices/queue";
import {
  activeEntries,
  offersToShow,
  TransferListModel,
  type TransferAction,
} from "../../src/views/devices/transferList";
import type { PendingOffer, TransferProgress } from "../../src/views/devices/transfers";
import { fileLabel, fileMark, formatBytes, formatEta, formatSpeed } from "../../src/widgets/formats";
import { findLinks, isSingleWebAddress } from "../../src/widgets/links";
import {
  initialPairing,
  pinInput,
  reducePairing,
  type PairingAction,
  type PairingStage,
  type PairingState,
} from "../../src/views/devices/pairing";
import { swipeOutcome, transferTimeout } from "../../src/views/devices/offers";
import { translate } from "../../src/i18n/language";

function device(id: string, extra: Partial<Device> = {}): Device {
  return { id, display_name: id, source: "local", own_device: false, paired: false, ...extra };
}

function progress(id: string, extra: Partial<TransferProgress> = {}): TransferProgress {
  return {
    transfer_id: id,
    state: "Transferring",
    bytes_transferred: 10,
    total_bytes: 100,
    chunks_acked: 1,
    total_chunks: 10,
    speed_bps: 5,
    elapsed: 1,
    incoming: false,
    peer_device_id: "peer",
    ...extra,
  };
}

describe("device order", () => {
  it.each([
    [
      "three sends beat two recent ones",
      { a: { count: 3, lastSentAt: 1_000 }, b: { count: 2, lastSentAt: 9_000_000 } },
      ["b", "a", "c"],
      ["a", "b", "c"],
    ],
    ["equal counts: the later send first", { a: { count: 1, lastSentAt: 5 }, b: { count: 1, lastSentAt: 6 } }, ["a", "b"], ["b", "a"]],
    ["never-sent devices keep snapshot order", { z: { count: 1, lastSentAt: 1 } }, ["c", "a", "b", "z"], ["z", "c", "a", "b"]],
  ])("%s", (_name, frequency, order, expected) => {
    const { nearby } = deviceSections(order.map((id) => device(id)), frequency, false);
    expect(nearby.map((d) => d.id)).toEqual(expected);
  });

  it("own devices keep snapshot order in their own section", () => {
    const devices = [device("o2", { own_device: true }), device("n"), device("o1", { own_device: true })];
    const { own, nearby } = deviceSections(devices, { o1: { count: 9, lastSentAt: 1 } }, false);
    expect(own.map((d) => d.id)).toEqual(["o2", "o1"]);
    expect(nearby.map((d) => d.id)).toEqual(["n"]);
  });

  it.each([
    ["signaling up keeps every source", false, ["l", "s", "b", "os"]],
    ["signaling down drops server-only devices, own ones too", true, ["l", "b"]],
  ])("%s", (_name, down, expected) => {
    const devices = [
      device("l", { source: "local" }),
      device("s", { source: "server" }),
      device("b", { source: "both" }),
      device("os", { source: "server", own_device: true }),
    ];
    const { own, nearby } = deviceSections(devices, {}, down);
    expect([...nearby, ...own].map((d) => d.id)).toEqual(expected);
  });

  it.each([
    ["absent", null, {}],
    ["not JSON", "{", {}],
    ["an array", "[1]", {}],
    ["a good map", '{"a":{"count":2,"lastSentAt":7}}', { a: { count: 2, lastSentAt: 7 } }],
  ])("reads a stored map that is %s", (_name, stored, expected) => {
    expect(readFrequency({ getItem: () => stored })).toEqual(expected);
  });

  it("a recorded send counts up from 0 and stamps the time", () => {
    const once = recordSend({}, "a", 100);
    expect(recordSend(once, "a", 200)).toEqual({ a: { count: 2, lastSentAt: 200 } });
  });
});

describe("BusyDeviceTracker", () => {
  let now = 0;
  const tracker = () => new BusyDeviceTracker(() => now);
  beforeEach(() => {
    now = 0;
  });

  it("a just-started send is busy but not cancellable", () => {
    const busy = tracker();
    busy.begin("a");
    expect(busy.busy()).toEqual(new Set(["a"]));
    expect(busy.cancellable()).toEqual(new Set());
  });

  it("an armed send is released once the transfer shows", () => {
    const busy = tracker();
    busy.observe({ seq: 4, transfers: [] });
    busy.begin("a");
    busy.arm("a");
    busy.observe({ seq: 5, transfers: [progress("t", { peer_device_id: "a" })] });
    expect(busy.cancellable()).toEqual(new Set(["a"]));
    busy.observe({ seq: 6, transfers: [progress("t", { peer_device_id: "a", state: "Completed" })] });
    expect(busy.busy()).toEqual(new Set());
  });

  it.each([
    ["the same snapshot again keeps it", 4, true],
    ["one snapshot after arming releases it", 5, false],
  ])("armed without a transfer: %s", (_name, seq, stillBusy) => {
    const busy = tracker();
    busy.observe({ seq: 4, transfers: [] });
    busy.begin("a");
    busy.arm("a");
    busy.observe({ seq, transfers: [] });
    expect(busy.busy().has("a")).toBe(stillBusy);
  });

  it("an unanswered send is armed at 10 s and released one snapshot later", () => {
    const busy = tracker();
    busy.begin("a");
    now = 9_999;
    busy.observe({ seq: 1, transfers: [] });
    now = 10_000;
    busy.observe({ seq: 2, transfers: [] });
    expect(busy.busy().has("a")).toBe(true);
    busy.observe({ seq: 3, transfers: [] });
    expect(busy.busy().has("a")).toBe(false);
  });

  it("incoming and finished transfers make no device busy; a failed object is terminal", () => {
    const busy = tracker();
    busy.observe({
      seq: 1,
      transfers: [
        progress("1", { incoming: true, peer_device_id: "in" }),
        progress("2", { state: { Failed: "x" }, peer_device_id: "f" }),
        progress("3", { state: "Rejected", peer_device_id: "r" }),
        progress("4", { state: "Paused", peer_device_id: "p" }),
      ],
    });
    expect(busy.busy()).toEqual(new Set(["p"]));
  });

  it("abandon releases at once", () => {
    const busy = tracker();
    busy.begin("a");
    busy.abandon("a");
    expect(busy.busy().size).toBe(0);
  });
});

describe("share batches", () => {
  it.each([
    ["1.5 s apart merge without duplicates", 1_500, ["/x/a", "/x/b", "/x/c"]],
    ["2.0 s apart still merge", 2_000, ["/x/a", "/x/b", "/x/c"]],
    ["2.5 s apart replace", 2_500, ["/x/b", "/x/c"]],
  ])("%s", (_name, gap, expected) => {
    const batches = new ShareBatches();
    const first = batches.take([], ["/x/a", "/x/b"], 1_000)!;
    const second = batches.take(first, ["/x/b", "/x/c"], 1_000 + gap)!;
    expect(second.map((f) => f.path)).toEqual(expected);
  });

  it("an empty batch is ignored and does not move the window", () => {
    const batches = new ShareBatches();
    const first = batches.take([], ["/a"], 0)!;
    expect(batches.take(first, [], 1_900)).toBeUndefined();
    expect(batches.take(first, ["/b"], 2_100)!.map((f) => f.path)).toEqual(["/b"]);
  });

  it("names come from the last component of either separator", () => {
    expect(queuedFiles(["C:\\Users\\me\\report.pdf", "/home/me/notes.txt"]).map((f) => f.name)).toEqual([
      "report.pdf",
      "notes.txt",
    ]);
  });
});

describe("TransferListState", () => {
  let model: TransferListModel;
  let sounds: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    sounds = [];
    model = new TransferListModel(true, (sound) => sounds.push(sound));
  });
  afterEach(() => {
    model.stop();
    vi.useRealTimers();
  });

  const snapshot = (transfers: TransferProgress[], offers: PendingOffer[] = []): TransferAction => ({
    type: "snapshot",
    transfers,
    offers,
  });
  const complete = (id: string): TransferAction => ({ type: "transfer-complete", transferId: id, path: `/in/${id}` });

  it("a completion no snapshot showed adds no card", () => {
    model.dispatch(snapshot([]));
    model.dispatch(complete("t1"));
    expect(activeEntries(model.state)).toEqual([]);
    vi.advanceTimersByTime(5_000);
    expect(model.state.recent).toEqual([]);
    expect(model.state.lastCompletion).toEqual({ transfer_id: "t1", path: "/in/t1" });
  });

  it("a completion stays active for 3 s at full size, then moves to recent", () => {
    model.dispatch(snapshot([progress("t1", { bytes_transferred: 40, bytes_confirmed: 30 })]));
    model.dispatch(snapshot([]));
    model.dispatch(complete("t1"));
    const [entry] = activeEntries(model.state);
    expect(entry!.progress).toMatchObject({ state: "Completed", bytes_transferred: 100, bytes_confirmed: 100 });
    vi.advanceTimersByTime(2_999);
    expect(activeEntries(model.state).map((e) => e.id)).toEqual(["t1"]);
    vi.advanceTimersByTime(1);
    expect(activeEntries(model.state)).toEqual([]);
    expect(model.state.recent.map((r) => [r.id, r.path])).toEqual([["t1", "/in/t1"]]);
  });

  it("a repeated completion restarts its timer", () => {
    model.dispatch(snapshot([progress("t1")]));
    model.dispatch(complete("t1"));
    vi.advanceTimersByTime(2_000);
    model.dispatch(complete("t1"));
    vi.advanceTimersByTime(2_000);
    expect(model.state.completions.map((c) => c.id)).toEqual(["t1"]);
    vi.advanceTimersByTime(1_000);
    expect(model.state.recent.map((c) => c.id)).toEqual(["t1"]);
  });

  it("a sixth recent drops the oldest", () => {
    const ids = ["a", "b", "c", "d", "e", "f"];
    model.dispatch(snapshot(ids.map((id) => progress(id))));
    for (const id of ids) {
      model.dispatch(complete(id));
      vi.advanceTimersByTime(3_000);
    }
    expect(model.state.recent.map((r) => r.id)).toEqual(["f", "e", "d", "c", "b"]);
  });

  it("a failed transfer still listed as active shows once, in the failed list", () => {
    model.dispatch(snapshot([progress("t1"), progress("t2")]));
    model.dispatch({ type: "transfer-failed", transferId: "t1", title: "Peer went away" });
    expect(activeEntries(model.state).map((e) => e.id)).toEqual(["t2"]);
    expect(model.state.failed.map((f) => [f.id, f.progress.state, f.progress.bytes_transferred])).toEqual([
      ["t1", { Failed: "Peer went away" }, 10],
    ]);
  });

  it.each([
    ["a receive with bytes_at_failure", { context: { bytes_at_failure: 4096, direction: "receive" } }, 4096, true],
    ["a record without context", {}, 0, false],
  ])("a failed event with no snapshot: %s", (_name, record, bytes, incoming) => {
    model.dispatch({ type: "transfer-failed", transferId: "gone", title: "T", record });
    const [entry] = model.state.failed;
    expect(entry!.progress).toMatchObject({ bytes_transferred: bytes, total_bytes: 0, incoming, speed_bps: 0 });
  });

  it("a failure removes a pending completion and replaces an older failure of the same id", () => {
    model.dispatch(snapshot([progress("t1")]));
    model.dispatch(complete("t1"));
    model.dispatch({ type: "transfer-failed", transferId: "t1", title: "first" });
    model.dispatch({ type: "transfer-failed", transferId: "t1", title: "second" });
    expect(model.state.completions).toEqual([]);
    expect(model.state.failed.map((f) => f.progress.state)).toEqual([{ Failed: "second" }]);
    vi.advanceTimersByTime(3_000);
    expect(model.state.recent).toEqual([]);
  });

  it("offers: cleared by progress of a pending offer, ordered by id", () => {
    const offer = (id: string): PendingOffer => ({
      transfer_id: id,
      offer: { file_name: "a", file_size: 1, chunk_size: 1, total_chunks: 1, sender_device_id: "s", sender_name: "S", file_count: 1 },
    });
    model.dispatch(snapshot([], [offer("o2"), offer("o1"), offer("o3")]));
    model.dispatch({ type: "transfer-progress", transferId: "o3" });
    model.dispatch({ type: "transfer-progress", transferId: "not-an-offer" });
    expect(offersToShow(model.state).map((o) => o.transfer_id)).toEqual(["o1", "o2"]);
    expect(model.state.clearedOffers).toEqual(new Set(["o3"]));
  });

  it("dismissed active ids stay out; active entries are ordered by id", () => {
    model.dispatch(snapshot([progress("b"), progress("c"), progress("a")]));
    model.dispatch({ type: "dismiss-active", transferId: "c" });
    expect(activeEntries(model.state).map((e) => e.id)).toEqual(["a", "b"]);
  });

  it("with event sounds, new ids after the first snapshot play the send sound once each", () => {
    model.dispatch(snapshot([progress("a")]));
    model.dispatch(snapshot([progress("a"), progress("b"), progress("c", { incoming: true })]));
    model.dispatch(snapshot([progress("a"), progress("b"), progress("c")]));
    model.dispatch({ type: "incoming-transfer" });
    expect(sounds).toEqual(["send", "send", "incoming"]);
  });

  it("without event sounds nothing plays, and stop cancels the move timers", () => {
    const quiet = new TransferListModel(false, (sound) => sounds.push(sound));
    quiet.dispatch(snapshot([]));
    quiet.dispatch(snapshot([progress("a")]));
    quiet.dispatch({ type: "incoming-transfer" });
    quiet.dispatch(complete("a"));
    quiet.stop();
    vi.advanceTimersByTime(10_000);
    expect(sounds).toEqual([]);
    expect(quiet.state.recent).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("formats", () => {
  it.each([
    [0, "en", "0 B"],
    [1023, "en", "1023 B"],
    [1024, "en", "1.0 KB"],
    [1536, "en", "1.5 KB"],
    [1536, "de", "1,5 KB"],
    [1024 ** 2 * 999.5, "en", "999.5 MB"],
    [1024 ** 3 * 2.25, "de", "2,3 GB"],
  ])("formatBytes(%d) in %s is %s", (n, language, expected) => {
    expect(formatBytes(n, language)).toBe(expected);
  });

  it.each([
    [512.4, "512 B/s"],
    [2048, "2.0 KB/s"],
    [1024 ** 2 * 3, "3.0 MB/s"],
  ])("formatSpeed(%d) is %s", (n, expected) => {
    expect(formatSpeed(n)).toBe(expected);
  });

  it.each([
    [100, 0, ""],
    [100, -1, ""],
    [100, 100, "< 1s"],
    [150, 100, "2s"],
    [59, 1, "59s"],
    [60, 1, "1m 0s"],
    [3599, 1, "59m 59s"],
    [3600, 1, "1h 0m"],
    [3601, 1, "1h 1m"],
    [7141, 1, "2h 0m"],
    [7199, 1, "2h 0m"],
    [7200, 1, "2h 0m"],
  ])("formatEta(%d, %d) is %j", (remaining, speed, expected) => {
    expect(formatEta(remaining, speed)).toBe(expected);
  });

  it.each([
    ["photo.JPG", "🖼️"],
    ["clip.webm", "🎬"],
    ["archive.tar.gz", "📦"],
    ["setup.AppImage", "⚙️"],
    ["README", "📁"],
    ["data.unknown", "📁"],
    [".veltrino-clipboard", "💬"],
  ])("%s is marked %s", (name, mark) => {
    expect(fileMark(name)).toBe(mark);
  });

  it.each([
    ["report.pdf", 3, { mark: "📁", label: "3 files" }],
    [".veltrino-clipboard", 1, { mark: "💬", label: "Text" }],
    ["song.flac", 1, { mark: "🎵", label: "song.flac" }],
  ])("the label of %s × %d", (name, count, expected) => {
    expect(fileLabel(name, count, (key, params) => translate("en", key, params))).toEqual(expected);
  });
});

describe("PIN pairing reducer", () => {
  const at = (stage: PairingStage, extra: Partial<PairingState> = {}): PairingState => ({ ...initialPairing, stage, ...extra });
  const entry = { peer_device_id: "peer-b", words: ["apple", "river", "stone"] };
  const stages: PairingStage[] = ["creating", "created", "joining", "exchanging", "comparing", "confirmed", "paired", "failed"];
  const joined: PairingAction = { type: "peer_joined", name: "B", deviceId: "peer-b", userId: "u-b" };

  it.each(stages)("from %s", (stage) => {
    const state = at(stage, stage === "comparing" ? { sas: entry, peerDeviceId: "peer-b" } : {});
    const failed = stage === "failed";
    expect(reducePairing(state, { type: "restart" })).toEqual(initialPairing);
    expect(reducePairing(state, { type: "pin_created", pin: "123456" }).stage).toBe(failed ? "failed" : "created");
    expect(reducePairing(state, { type: "join_started" }).stage).toBe(failed ? "failed" : "joining");
    expect(reducePairing(state, joined).stage).toBe(
      stage === "created" || stage === "joining" ? "exchanging" : stage,
    );
    const sas = reducePairing(state, { type: "sas_pending", entry }).stage;
    expect(sas).toBe(failed || stage === "confirmed" || stage === "paired" ? stage : "comparing");
    expect(reducePairing(state, { type: "sas_pending", entry: undefined }).stage).toBe(
      stage === "comparing" ? "exchanging" : stage,
    );
    expect(reducePairing(state, { type: "answered", matches: true }).stage).toBe(failed ? "failed" : "confirmed");
    const refused = reducePairing(state, { type: "answered", matches: false });
    expect([refused.stage, refused.errorKey]).toEqual(failed ? ["failed", undefined] : ["failed", "pair.sasRefused"]);
    const result = { type: "pairing_result", paired: true, name: "B", userId: "u", error: null, diagnosis: null } as const;
    expect(reducePairing(state, result).stage).toBe(failed ? "failed" : "paired");
    expect(reducePairing(state, { type: "error", message: "boom", diagnosis: undefined }).errorDetail).toBe(
      failed ? "" : "boom",
    );
  });

  it("words listed for another peer are ignored", () => {
    const exchanging = reducePairing(at("created"), joined);
    const other = reducePairing(exchanging, { type: "sas_pending", entry: { peer_device_id: "peer-c", words: ["x"] } });
    expect(other).toBe(exchanging);
  });

  it("a vanished entry during the comparison returns to the exchange", () => {
    const comparing = reducePairing(reducePairing(at("created"), joined), { type: "sas_pending", entry });
    expect(comparing.stage).toBe("comparing");
    const back = reducePairing(comparing, { type: "sas_pending", entry: undefined });
    expect([back.stage, back.sas]).toEqual(["exchanging", undefined]);
  });

  it("the same words again keep the state; new words replace them", () => {
    const comparing = reducePairing(at("exchanging"), { type: "sas_pending", entry });
    expect(reducePairing(comparing, { type: "sas_pending", entry: { ...entry, words: [...entry.words] } })).toBe(comparing);
    const fresh = { peer_device_id: "peer-b", words: ["a", "b", "c"] };
    expect(reducePairing(comparing, { type: "sas_pending", entry: fresh }).sas).toBe(fresh);
  });

  it("after No a later pairing result changes nothing", () => {
    const refused = reducePairing(at("comparing", { sas: entry }), { type: "answered", matches: false });
    const later = reducePairing(refused, { type: "pairing_result", paired: true, name: "B", userId: "u", error: null, diagnosis: null });
    expect(later).toBe(refused);
  });

  it.each([
    ["a diagnosis gives its keys", { title_key: "t.key", body_key: "b.key" }, "raw", ["t.key", "b.key", ""]],
    ["without one the raw text", null, "raw", [undefined, undefined, "raw"]],
  ])("a failed result: %s", (_name, diagnosis, error, expected) => {
    const failed = reducePairing(at("confirmed", { peerName: "Old" }), {
      type: "pairing_result",
      paired: false,
      name: "",
      userId: undefined,
      error,
      diagnosis,
    });
    expect([failed.errorTitleKey, failed.errorKey, failed.errorDetail]).toEqual(expected);
    expect(failed.peerName).toBe("Old");
  });

  it("a paired result keeps the known name and user when the result has none", () => {
    const state = at("confirmed", { peerName: "B", peerUserId: "u-b" });
    const paired = reducePairing(state, { type: "pairing_result", paired: true, name: "", userId: undefined, error: null, diagnosis: null });
    expect([paired.peerName, paired.peerUserId]).toEqual(["B", "u-b"]);
  });

  it.each([
    ["12a-3 4", "1234"],
    ["1234567", "123456"],
    ["abc", ""],
  ])("the PIN field keeps %j as %j", (typed, kept) => {
    expect(pinInput(typed)).toBe(kept);
  });
});

describe("transfer_timeout", () => {
  it.each([
    [undefined, 30],
    ["", 30],
    ["90", 90],
    [" 90s", 90],
    ["0", 30],
    ["abc", 30],
    ["-5", 30],
    ["+5", 30],
    [90, 30],
  ])("%j gives %d s", (value, seconds) => {
    expect(transferTimeout(value)).toBe(seconds);
  });
});

describe("links", () => {
  const kinds = (text: string) => findLinks(text).map((s) => [s.kind, s.text, "href" in s ? s.href : undefined]);

  it.each([
    ["(see https://example.org/a_b)", [["text", "(see ", undefined], ["web", "https://example.org/a_b", "https://example.org/a_b"], ["text", ")", undefined]]],
    ["mail ann.lee+x@mail.example.co now", [["text", "mail ", undefined], ["email", "ann.lee+x@mail.example.co", "mailto:ann.lee+x@mail.example.co"], ["text", " now", undefined]]],
    ["+1 (555) 123-4567", [["phone", "+1 (555) 123-4567", "tel:+15551234567"]]],
    ["555.123.4567", [["phone", "555.123.4567", "tel:555.123.4567"]]],
    ["call 555 123 4567!", [["text", "call ", undefined], ["phone", "555 123 4567", "tel:5551234567"], ["text", "!", undefined]]],
    ["Read http://a.example/x then [https://b.example]", [["text", "Read ", undefined], ["web", "http://a.example/x", "http://a.example/x"], ["text", " then [", undefined], ["web", "https://b.example", "https://b.example"], ["text", "]", undefined]]],
    ["no links at all", [["text", "no links at all", undefined]]],
  ])("%j", (text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });

  it.each([
    ["  https://example.org/page?q=1  ", true],
    ["https://example.org see this", false],
    ["look: https://example.org", false],
    ["ftp://example.org", false],
    ["https://", false],
  ])("%j is one whole web address: %s", (text, single) => {
    expect(isSingleWebAddress(text)).toBe(single);
  });
});

describe("swipe", () => {
  it.each([
    ["30 % right", 120, 400, undefined],
    ["41 % right", 164, 400, "accept"],
    ["41 % left", -164, 400, "decline"],
    ["unknown width, 299 px", 299, undefined, undefined],
    ["unknown width, 301 px", 301, 0, "accept"],
    ["unknown width, -301 px", -301, undefined, "decline"],
  ])("%s", (_name, way, width, outcome) => {
    expect(swipeOutcome(way, width)).toBe(outcome);
  });
});
