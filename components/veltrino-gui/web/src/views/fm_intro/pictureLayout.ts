// The context-menu picture as boxes: a pure function from the picture kind and the
// language to where every menu, row, separator, the file icon and the pointer go on the
// 480 × 254 canvas. The canvas layer only paints these boxes.

import type { PictureKind } from "./fileManager";

export const CANVAS_WIDTH = 480;
export const CANVAS_HEIGHT = 254;
export const ENTRY_CENTRE_Y = 132;

export type RowKind = "item" | "separator" | "entry" | "submenu";

export interface RowBox {
  kind: RowKind;
  label: string;
  x: number;
  y: number;
  width: number;
  height: number;
  arrow: boolean;
  // The parent row of an open submenu is drawn as pressed.
  open?: boolean;
  disabled?: boolean;
}

export interface MenuBox {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

export interface PictureLayout {
  kind: PictureKind;
  font: string;
  menus: MenuBox[];
  rows: RowBox[];
  entry: RowBox;
  pointer: { x: number; y: number };
  fileIcon: { x: number; y: number; label: string };
}

interface Look {
  x: number;
  width: number;
  rowHeight: number;
  separatorHeight: number;
  radius: number;
  padding: number;
  font: string;
}

const LOOKS: Record<"nautilus" | "dolphin" | "thunar" | "generic", Look> = {
  nautilus: { x: 150, width: 236, rowHeight: 32, separatorHeight: 13, radius: 12, padding: 6, font: "Cantarell, sans-serif" },
  dolphin: { x: 150, width: 240, rowHeight: 28, separatorHeight: 9, radius: 4, padding: 4, font: "'Noto Sans', sans-serif" },
  thunar: { x: 150, width: 226, rowHeight: 26, separatorHeight: 7, radius: 0, padding: 3, font: "sans-serif" },
  generic: { x: 150, width: 240, rowHeight: 26, separatorHeight: 9, radius: 6, padding: 4, font: "sans-serif" },
};

type Label = [en: string, de: string];
const L = {
  open: ["Open", "Öffnen"],
  cut: ["Cut", "Ausschneiden"],
  copy: ["Copy", "Kopieren"],
  rename: ["Rename…", "Umbenennen …"],
  renamePlain: ["Rename", "Umbenennen"],
  properties: ["Properties", "Eigenschaften"],
  compress: ["Compress", "Komprimieren"],
  sendTo: ["Send To", "Senden an"],
  scripts: ["Scripts", "Skripte"],
  entry: ["Send with Veltrino", "Mit Veltrino senden"],
  file: ["Report.pdf", "Bericht.pdf"],
} satisfies Record<string, Label>;

type RowShape = { kind: RowKind; label?: Label; arrow?: boolean };
const item = (label: Label, arrow = false): RowShape => ({ kind: "item", label, arrow });
const SEP: RowShape = { kind: "separator" };
const ENTRY: RowShape = { kind: "entry", label: L.entry };

const ROWS: Record<PictureKind, RowShape[]> = {
  nautilus: [item(L.open), item(L.cut), item(L.copy), SEP, ENTRY, SEP, item(L.rename), item(L.properties)],
  "nautilus-scripts": [
    item(L.open),
    item(L.cut),
    item(L.copy),
    SEP,
    { kind: "submenu", label: L.scripts, arrow: true },
    SEP,
    item(L.rename),
    item(L.properties),
  ],
  dolphin: [item(L.open), item(L.cut), item(L.copy), SEP, ENTRY, item(L.compress, true), SEP, item(L.rename), item(L.properties)],
  thunar: [item(L.open), item(L.cut), item(L.copy), SEP, item(L.sendTo, true), ENTRY, SEP, item(L.rename), item(L.properties)],
  generic: [item(L.open), item(L.copy), item(L.renamePlain), SEP, ENTRY],
};

function look(kind: PictureKind): Look {
  return LOOKS[kind === "nautilus-scripts" ? "nautilus" : kind];
}

// Lays a column of rows out so that the row `anchor` has its centre at ENTRY_CENTRE_Y.
function column(shapes: RowShape[], anchor: number, x: number, style: Look, german: boolean, disabledEntry: boolean) {
  const heights = shapes.map((shape) => (shape.kind === "separator" ? style.separatorHeight : style.rowHeight));
  const before = heights.slice(0, anchor).reduce((sum, h) => sum + h, 0);
  const top = ENTRY_CENTRE_Y - style.rowHeight / 2 - before - style.padding;
  const rows: RowBox[] = [];
  let y = top + style.padding;
  shapes.forEach((shape, index) => {
    rows.push({
      kind: shape.kind,
      label: shape.label ? shape.label[german ? 1 : 0] : "",
      x: x + style.padding,
      y,
      width: style.width - 2 * style.padding,
      height: heights[index]!,
      arrow: shape.arrow === true,
      ...(shape.kind === "submenu" ? { open: true } : {}),
      ...(shape.kind === "entry" && disabledEntry ? { disabled: true } : {}),
    });
    y += heights[index]!;
  });
  const menu: MenuBox = { x, y: top, width: style.width, height: y + style.padding - top, radius: style.radius };
  return { rows, menu };
}

export function pictureLayout(kind: PictureKind, german: boolean): PictureLayout {
  const style = look(kind);
  const shapes = ROWS[kind];
  const anchor = shapes.findIndex((shape) => shape.kind === "entry" || shape.kind === "submenu");
  const main = column(shapes, anchor, style.x, style, german, kind === "generic");
  const menus = [main.menu];
  const rows = [...main.rows];
  let entry = main.rows[anchor]!;
  if (kind === "nautilus-scripts") {
    // The per-user script sits in the open submenu, level with its parent row.
    const sub = column([ENTRY], 0, style.x + style.width - 8, { ...style, width: 220 }, german, false);
    menus.push(sub.menu);
    rows.push(...sub.rows);
    entry = sub.rows[0]!;
  }
  return {
    kind,
    font: style.font,
    menus,
    rows,
    entry,
    pointer: { x: Math.round(entry.x + entry.width * 0.78), y: ENTRY_CENTRE_Y },
    fileIcon: { x: 40, y: 50, label: L.file[german ? 1 : 0] },
  };
}
