// The devices tab's short tones. Each plays on a context of its own, scheduled from
// the context's current time, and the context is closed once the tone is over.
import { soundSwitch, type SoundSwitch } from "../state/sound";

export type SoundKind = "send" | "incoming" | "completion" | "error";

export interface AudioContextLike {
  readonly currentTime: number;
  readonly destination: unknown;
  createOscillator(): OscillatorLike;
  createGain(): GainLike;
  close(): Promise<void>;
}

interface ParamLike {
  setValueAtTime(value: number, time: number): unknown;
  exponentialRampToValueAtTime(value: number, time: number): unknown;
}

interface OscillatorLike {
  type: string;
  frequency: ParamLike;
  connect(target: unknown): unknown;
  start(time: number): void;
  stop(time: number): void;
}

interface GainLike {
  gain: ParamLike;
  connect(target: unknown): unknown;
}

interface Tone {
  type: "sine" | "triangle";
  from: number;
  glideTo?: number;
  glideEnd?: number;
  start: number;
  end: number;
  gain: number;
}

const TONES: Record<SoundKind, { tones: Tone[]; closeAfterMs: number }> = {
  send: {
    tones: [{ type: "sine", from: 300, glideTo: 600, glideEnd: 0.15, start: 0, end: 0.2, gain: 0.1 }],
    closeAfterMs: 500,
  },
  incoming: {
    tones: [
      { type: "triangle", from: 440, start: 0, end: 0.1, gain: 0.12 },
      { type: "triangle", from: 440, start: 0.12, end: 0.22, gain: 0.12 },
    ],
    closeAfterMs: 500,
  },
  completion: {
    tones: [
      { type: "sine", from: 523.25, start: 0, end: 0.3, gain: 0.15 },
      { type: "sine", from: 659.25, start: 0.12, end: 0.42, gain: 0.15 },
    ],
    closeAfterMs: 1_000,
  },
  error: {
    tones: [
      { type: "sine", from: 440, start: 0, end: 0.25, gain: 0.15 },
      { type: "sine", from: 330, start: 0.1, end: 0.4, gain: 0.15 },
    ],
    closeAfterMs: 700,
  },
};

export interface SoundDeps {
  createContext: () => AudioContextLike | undefined;
  enabled: SoundSwitch;
  setTimeout: (callback: () => void, ms: number) => unknown;
}

function pageContext(): AudioContextLike | undefined {
  const Context = (globalThis as { AudioContext?: new () => AudioContextLike }).AudioContext;
  if (!Context) return undefined;
  try {
    return new Context();
  } catch {
    return undefined;
  }
}

const pageDeps: SoundDeps = {
  createContext: pageContext,
  enabled: soundSwitch,
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
};

export function schedule(context: AudioContextLike, kind: SoundKind): void {
  const now = context.currentTime;
  for (const tone of TONES[kind].tones) {
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = tone.type;
    oscillator.frequency.setValueAtTime(tone.from, now + tone.start);
    if (tone.glideTo !== undefined) oscillator.frequency.exponentialRampToValueAtTime(tone.glideTo, now + tone.glideEnd!);
    gain.gain.setValueAtTime(tone.gain, now + tone.start);
    gain.gain.exponentialRampToValueAtTime(0.001, now + tone.end);
    oscillator.connect(gain);
    gain.connect(context.destination);
    oscillator.start(now + tone.start);
    oscillator.stop(now + tone.end);
  }
}

export async function playSound(kind: SoundKind, deps: SoundDeps = pageDeps): Promise<void> {
  if (!(await deps.enabled.enabled())) return;
  const context = deps.createContext();
  if (!context) return;
  try {
    schedule(context, kind);
  } catch (error) {
    console.warn("[sound] could not play", error);
  }
  deps.setTimeout(() => {
    context.close().catch(() => undefined);
  }, TONES[kind].closeAfterMs);
}
