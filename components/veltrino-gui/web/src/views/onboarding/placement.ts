// Where the tour's spotlight and bubble go, from the target's box and the window.
export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const SPOTLIGHT_GROWTH = 8;
export const BUBBLE_GAP = 12;
export const BUBBLE_WIDTH = 260;
const ROOM_BELOW = 120;
const EDGE = 12;
const RIGHT_RESERVE = 280;

export interface TourPlacement {
  spotlight: Box | null;
  // The bubble's left edge and either its top (below) or its bottom's distance from the
  // window's top (above); centred without a spotlight.
  bubble: { mode: "below"; left: number; top: number } | { mode: "above"; left: number; bottom: number } | { mode: "centred" };
}

export function tourPlacement(target: Box | null, window: { width: number; height: number }): TourPlacement {
  if (!target) return { spotlight: null, bubble: { mode: "centred" } };
  const spotlight = {
    left: target.left - SPOTLIGHT_GROWTH,
    top: target.top - SPOTLIGHT_GROWTH,
    width: target.width + 2 * SPOTLIGHT_GROWTH,
    height: target.height + 2 * SPOTLIGHT_GROWTH,
  };
  const left = Math.max(EDGE, Math.min(spotlight.left, window.width - RIGHT_RESERVE));
  const boxBottom = spotlight.top + spotlight.height;
  if (window.height - boxBottom > ROOM_BELOW) {
    return { spotlight, bubble: { mode: "below", left, top: boxBottom + BUBBLE_GAP } };
  }
  return { spotlight, bubble: { mode: "above", left, bottom: spotlight.top - BUBBLE_GAP } };
}
