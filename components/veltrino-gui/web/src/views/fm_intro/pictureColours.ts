// Colours of the context-menu pictures, per look and theme.
import type { PictureKind } from "./fileManager";

export interface PictureColours {
  desktop: string;
  menu: string;
  border: string;
  text: string;
  disabled: string;
  separator: string;
  highlight: string;
  highlightText: string;
  open: string;
}

type Look = "nautilus" | "dolphin" | "thunar" | "generic";

const COLOURS: Record<Look, { dark: PictureColours; light: PictureColours }> = {
  nautilus: {
    dark: { desktop: "#241f31", menu: "#383838", border: "#4a4a4a", text: "#ffffff", disabled: "#8a8a8a", separator: "#555555", highlight: "#3584e4", highlightText: "#ffffff", open: "#4a4a4a" },
    light: { desktop: "#deddda", menu: "#ffffff", border: "#d0d0d0", text: "#2e3436", disabled: "#9a9a9a", separator: "#e0e0e0", highlight: "#3584e4", highlightText: "#ffffff", open: "#ebebeb" },
  },
  dolphin: {
    dark: { desktop: "#1b1e20", menu: "#2a2e32", border: "#3d4349", text: "#fcfcfc", disabled: "#7f8c8d", separator: "#3d4349", highlight: "#3daee9", highlightText: "#fcfcfc", open: "#31363b" },
    light: { desktop: "#c9cdd1", menu: "#fcfcfc", border: "#bdc3c7", text: "#232629", disabled: "#a0a4a8", separator: "#dee0e2", highlight: "#3daee9", highlightText: "#ffffff", open: "#eff0f1" },
  },
  thunar: {
    dark: { desktop: "#2b303b", menu: "#353945", border: "#1e2128", text: "#d3dae3", disabled: "#7c818c", separator: "#4b5162", highlight: "#5294e2", highlightText: "#ffffff", open: "#404552" },
    light: { desktop: "#b6bcc6", menu: "#f5f6f7", border: "#a8adb5", text: "#2f343f", disabled: "#9aa0a8", separator: "#d8dade", highlight: "#5294e2", highlightText: "#ffffff", open: "#e4e6e9" },
  },
  generic: {
    dark: { desktop: "#1e2230", menu: "#2c3142", border: "#3c4256", text: "#e6e8ef", disabled: "#7a8095", separator: "#3c4256", highlight: "#4a5068", highlightText: "#9aa0b4", open: "#353b50" },
    light: { desktop: "#d4d8e2", menu: "#ffffff", border: "#c8ccd6", text: "#1f2330", disabled: "#9aa0ad", separator: "#e2e5ec", highlight: "#e4e7ee", highlightText: "#8d93a3", open: "#eef0f4" },
  },
};

export function pictureColours(kind: PictureKind, dark: boolean): PictureColours {
  const look: Look = kind === "nautilus-scripts" ? "nautilus" : kind;
  return COLOURS[look][dark ? "dark" : "light"];
}
