// The still picture of the user's file manager with the entry highlighted: the boxes of
// the layout, painted on a 480 × 254 canvas shown 180 px high.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../../i18n/store";
import type { PictureKind } from "./fileManager";
import { pictureColours } from "./pictureColours";
import { CANVAS_HEIGHT, CANVAS_WIDTH, pictureLayout, type MenuBox, type PictureLayout } from "./pictureLayout";

export const PICTURE_HEIGHT_PX = 180;

function pageIsDark(): boolean {
  return document.documentElement.getAttribute("data-theme") !== "light";
}

function useDarkTheme(): boolean {
  const [dark, setDark] = useState(pageIsDark);
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(pageIsDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    return () => observer.disconnect();
  }, []);
  return dark;
}

function roundedBox(context: CanvasRenderingContext2D, box: MenuBox): void {
  context.beginPath();
  context.roundRect(box.x, box.y, box.width, box.height, box.radius);
}

function paint(context: CanvasRenderingContext2D, layout: PictureLayout, dark: boolean, logo: HTMLImageElement | undefined) {
  const colours = pictureColours(layout.kind, dark);
  context.clearRect(0, 0, CANVAS_WIDTH, CANVAS_HEIGHT);
  context.fillStyle = colours.desktop;
  context.fillRect(0, 0, CANVAS_WIDTH, CANVAS_HEIGHT);

  // The selected file.
  const icon = layout.fileIcon;
  context.fillStyle = colours.highlight;
  context.globalAlpha = 0.35;
  context.fillRect(icon.x - 14, icon.y - 8, 76, 82);
  context.globalAlpha = 1;
  context.fillStyle = "#e5534b";
  context.fillRect(icon.x + 6, icon.y, 36, 46);
  context.fillStyle = "#ffffff";
  context.font = `bold 10px ${layout.font}`;
  context.fillText("PDF", icon.x + 14, icon.y + 30);
  context.fillStyle = colours.text;
  context.font = `12px ${layout.font}`;
  context.textAlign = "center";
  context.fillText(icon.label, icon.x + 24, icon.y + 64);
  context.textAlign = "left";

  for (const menu of layout.menus) {
    context.save();
    context.shadowColor = "rgba(0,0,0,0.35)";
    context.shadowBlur = 12;
    context.shadowOffsetY = 3;
    context.fillStyle = colours.menu;
    roundedBox(context, menu);
    context.fill();
    context.restore();
    context.strokeStyle = colours.border;
    context.lineWidth = 1;
    roundedBox(context, menu);
    context.stroke();
  }

  context.textBaseline = "middle";
  for (const row of layout.rows) {
    const middle = row.y + row.height / 2;
    if (row.kind === "separator") {
      context.fillStyle = colours.separator;
      context.fillRect(row.x + 6, Math.round(middle), row.width - 12, 1);
      continue;
    }
    const entry = row.kind === "entry";
    if (entry || row.open) {
      context.fillStyle = entry ? colours.highlight : colours.open;
      context.beginPath();
      context.roundRect(row.x, row.y + 1, row.width, row.height - 2, Math.min(6, layout.menus[0]!.radius));
      context.fill();
    }
    const textColour = entry ? colours.highlightText : row.disabled ? colours.disabled : colours.text;
    let textX = row.x + 12;
    if (entry) {
      if (logo) context.drawImage(logo, row.x + 10, middle - 8, 16, 16);
      textX = row.x + 34;
    }
    context.fillStyle = textColour;
    context.font = `13px ${layout.font}`;
    context.fillText(row.label, textX, middle);
    if (row.disabled) {
      const width = context.measureText(row.label).width;
      context.fillRect(textX, Math.round(middle), width, 1);
    }
    if (row.arrow) {
      context.textAlign = "right";
      context.fillText("▸", row.x + row.width - 10, middle);
      context.textAlign = "left";
    }
  }
  context.textBaseline = "alphabetic";

  // The pointer resting on the entry's right part.
  const { x, y } = layout.pointer;
  context.beginPath();
  context.moveTo(x, y);
  context.lineTo(x, y + 17);
  context.lineTo(x + 4.5, y + 13);
  context.lineTo(x + 8, y + 20);
  context.lineTo(x + 10.5, y + 19);
  context.lineTo(x + 7, y + 12);
  context.lineTo(x + 12, y + 12);
  context.closePath();
  context.fillStyle = "#ffffff";
  context.fill();
  context.strokeStyle = "#000000";
  context.stroke();
}

export function ContextMenuPicture({ kind }: { kind: PictureKind }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const { language } = useTranslation();
  const dark = useDarkTheme();
  const german = language.startsWith("de");
  const [logo, setLogo] = useState<HTMLImageElement | undefined>(undefined);

  useEffect(() => {
    const image = new Image();
    image.onload = () => setLogo(image);
    image.src = "/logo.png";
  }, []);

  useEffect(() => {
    const context = canvas.current?.getContext("2d");
    if (context) paint(context, pictureLayout(kind, german), dark, logo);
  }, [kind, german, dark, logo]);

  return (
    <canvas
      ref={canvas}
      className="context-menu-picture"
      data-picture={kind}
      width={CANVAS_WIDTH}
      height={CANVAS_HEIGHT}
      aria-hidden="true"
      style={{ height: PICTURE_HEIGHT_PX, width: (CANVAS_WIDTH * PICTURE_HEIGHT_PX) / CANVAS_HEIGHT }}
    />
  );
}
