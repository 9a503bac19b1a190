// The tones against a recording audio context, the sound switch, and the devices
// list's scanning text on a fake clock.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { playSound, type AudioContextLike, type SoundKind } from "../../src/widgets/sounds";
import { SoundSwitch } from "../../src/state/sound";
import { useScannedLong } from "../../src/views/devices/useScannedLong";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Event = (string | number)[];

function recordingContext(log: Event[], currentTime = 10) {
  let n = 0;
  const param = (owner: string) => ({
    setValueAtTime: (value: number, time: number) => log.push([owner, "set", value, +(time - currentTime).toFixed(3)]),
    exponentialRampToValueAtTime: (value: number, time: number) =>
      log.push([owner, "ramp", value, +(time - currentTime).toFixed(3)]),
  });
  const context: AudioContextLike & { closed: boolean } = {
    currentTime,
    destination: "out",
    closed: false,
    createOscillator() {
      const name = `osc${n++}`;
      const osc = {
        _type: "",
        get type() {
          return this._type;
        },
        set type(value: string) {
          this._type = value;
          log.push([name, "type", value]);
        },
        frequency: param(`${name}.freq`),
        connect: () => undefined,
        start: (time: number) => log.push([name, "start", +(time - currentTime).toFixed(3)]),
        stop: (time: number) => log.push([name, "stop", +(time - currentTime).toFixed(3)]),
      };
      return osc;
    },
    createGain() {
      const name = `gain${n - 1}`;
      return { gain: param(name), connect: () => undefined };
    },
    async close() {
      context.closed = true;
    },
  };
  return context;
}

describe("sounds", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function play(kind: SoundKind, setting: unknown = "true") {
    const log: Event[] = [];
    const context = recordingContext(log);
    const sw = new SoundSwitch();
    sw.setReader(async () => setting);
    let made = 0;
    await playSound(kind, {
      createContext: () => {
        made++;
        return context;
      },
      enabled: sw,
      setTimeout: (cb, ms) => setTimeout(cb, ms),
    });
    return { log, context, made };
  }

  it.each<[SoundKind, Event[], number]>([
    [
      "send",
      [
        ["osc0", "type", "sine"],
        ["osc0.freq", "set", 300, 0],
        ["osc0.freq", "ramp", 600, 0.15],
        ["gain0", "set", 0.1, 0],
        ["gain0", "ramp", 0.001, 0.2],
        ["osc0", "start", 0],
        ["osc0", "stop", 0.2],
      ],
      500,
    ],
    [
      "incoming",
      [
        ["osc0", "type", "triangle"],
        ["osc0.freq", "set", 440, 0],
        ["gain0", "set", 0.12, 0],
        ["gain0", "ramp", 0.001, 0.1],
        ["osc0", "start", 0],
        ["osc0", "stop", 0.1],
        ["osc1", "type", "triangle"],
        ["osc1.freq", "set", 440, 0.12],
        ["gain1", "set", 0.12, 0.12],
        ["gain1", "ramp", 0.001, 0.22],
        ["osc1", "start", 0.12],
        ["osc1", "stop", 0.22],
      ],
      500,
    ],
    [
      "completion",
      [
        ["osc0", "type", "sine"],
        ["osc0.freq", "set", 523.25, 0],
        ["gain0", "set", 0.15, 0],
        ["gain0", "ramp", 0.001, 0.3],
        ["osc0", "start", 0],
        ["osc0", "stop", 0.3],
        ["osc1", "type", "sine"],
        ["osc1.freq", "set", 659.25, 0.12],
        ["gain1", "set", 0.15, 0.12],
        ["gain1", "ramp", 0.001, 0.42],
        ["osc1", "start", 0.12],
        ["osc1", "stop", 0.42],
      ],
      1_000,
    ],
    [
      "error",
      [
        ["osc0", "type", "sine"],
        ["osc0.freq", "set", 440, 0],
        ["gain0", "set", 0.15, 0],
        ["gain0", "ramp", 0.001, 0.25],
        ["osc0", "start", 0],
        ["osc0", "stop", 0.25],
        ["osc1", "type", "sine"],
        ["osc1.freq", "set", 330, 0.1],
        ["gain1", "set", 0.15, 0.1],
        ["gain1", "ramp", 0.001, 0.4],
        ["osc1", "start", 0.1],
        ["osc1", "stop", 0.4],
      ],
      700,
    ],
  ])("%s: tones from the context's time, closed after %#", async (kind, expected, closeMs) => {
    const { log, context } = await play(kind);
    expect(log).toEqual(expected);
    vi.advanceTimersByTime(closeMs - 1);
    expect(context.closed).toBe(false);
    vi.advanceTimersByTime(1);
    await Promise.resolve();
    expect(context.closed).toBe(true);
  });

  it.each([
    ["false", 0],
    ["true", 1],
    [null, 1],
  ])("play_sound %j makes %d contexts", async (setting, contexts) => {
    expect((await play("send", setting)).made).toBe(contexts);
  });

  it("a change of play_sound counts at the next sound", async () => {
    let setting = "false";
    const sw = new SoundSwitch();
    sw.setReader(async () => setting);
    let made = 0;
    const deps = {
      createContext: () => {
        made++;
        return recordingContext([]);
      },
      enabled: sw,
      setTimeout: (cb: () => void, ms: number) => setTimeout(cb, ms),
    };
    await playSound("send", deps);
    setting = "true";
    await playSound("send", deps);
    expect(made).toBe(0);
    sw.drop();
    await playSound("send", deps);
    expect(made).toBe(1);
  });

  it("a failing read counts as on; no context means no sound", async () => {
    const sw = new SoundSwitch();
    sw.setReader(async () => {
      throw new Error("down");
    });
    const timers: number[] = [];
    await playSound("error", { createContext: () => undefined, enabled: sw, setTimeout: (_cb, ms) => timers.push(ms) });
    expect(timers).toEqual([]);
    expect(await sw.enabled()).toBe(true);
  });
});

describe("the scanning timer", () => {
  let container: HTMLDivElement;
  let root: Root;
  function Probe() {
    return <span>{useScannedLong() ? "long" : "scanning"}</span>;
  }
  beforeEach(() => {
    vi.useFakeTimers();
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    vi.useRealTimers();
  });

  it("turns 10 s after the tab started, and a later start counts again", () => {
    act(() => root.render(<Probe key="a" />));
    act(() => vi.advanceTimersByTime(9_999));
    expect(container.textContent).toBe("scanning");
    act(() => vi.advanceTimersByTime(1));
    expect(container.textContent).toBe("long");
    act(() => root.render(<Probe key="b" />));
    expect(container.textContent).toBe("scanning");
    act(() => vi.advanceTimersByTime(10_000));
    expect(container.textContent).toBe("long");
  });
});
