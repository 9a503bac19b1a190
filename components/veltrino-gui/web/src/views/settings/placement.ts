// Where incoming popups open: the placement's limits, the anchor-change rule and the
// writer that keeps one write in flight and ends with the newest placement stored.
export type Anchor = "top_left" | "top_center" | "top_right" | "bottom_left" | "bottom_right";

export interface PopupPlacement {
  anchor: Anchor;
  offset_x: number;
  offset_y: number;
}

export const ANCHORS: Anchor[] = ["top_left", "top_center", "top_right", "bottom_left", "bottom_right"];
export const DEFAULT_PLACEMENT: PopupPlacement = { anchor: "top_right", offset_x: 20, offset_y: 20 };
export const OFFSET_STEP = 5;
const LIMIT = 1000;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));

function whole(value: unknown): number {
  const number = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return Math.round(number);
}

export function normalisePlacement(placement: PopupPlacement): PopupPlacement {
  const anchor = ANCHORS.includes(placement.anchor) ? placement.anchor : DEFAULT_PLACEMENT.anchor;
  const lowX = anchor === "top_center" ? -LIMIT : 0;
  return {
    anchor,
    offset_x: clamp(whole(placement.offset_x), lowX, LIMIT),
    offset_y: clamp(whole(placement.offset_y), 0, LIMIT),
  };
}

export function changeAnchor(placement: PopupPlacement, anchor: Anchor): PopupPlacement {
  if (anchor === placement.anchor) return placement;
  let offsetX = placement.offset_x;
  if (anchor === "top_center") offsetX = 0;
  else if (placement.anchor === "top_center") offsetX = 20;
  return normalisePlacement({ anchor, offset_x: offsetX, offset_y: placement.offset_y });
}

export function readPlacement(value: unknown): PopupPlacement {
  if (!value || typeof value !== "object") return DEFAULT_PLACEMENT;
  const raw = value as Partial<PopupPlacement>;
  if (!ANCHORS.includes(raw.anchor as Anchor)) return DEFAULT_PLACEMENT;
  return normalisePlacement(raw as PopupPlacement);
}

// A typed offset: a base-10 integer, else nothing.
export function parseOffset(text: string): number | null {
  return /^\s*-?[0-9]+\s*$/.test(text) ? Number.parseInt(text, 10) : null;
}

// One write runs at a time; a newer placement replaces the one waiting, and the writer
// goes on until nothing waits.
export class PlacementWriter {
  private waiting: PopupPlacement | null = null;
  private running = false;

  constructor(
    private readonly write: (placement: PopupPlacement) => Promise<unknown>,
    private readonly result: (ok: boolean) => void,
  ) {}

  submit(placement: PopupPlacement): void {
    this.waiting = placement;
    if (!this.running) void this.run();
  }

  private async run(): Promise<void> {
    this.running = true;
    while (this.waiting) {
      const next = this.waiting;
      this.waiting = null;
      try {
        await this.write(next);
        this.result(true);
      } catch (error) {
        console.warn("Failed to store popup placement:", error);
        this.result(false);
      }
    }
    this.running = false;
  }
}
