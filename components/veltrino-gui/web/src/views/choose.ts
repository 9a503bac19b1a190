// Which view a window draws, from its page address's query string.
export type ViewName = "popup" | "tray-popover" | "main";

// The first key present wins; its value does not matter.
export function chooseView(search: string): ViewName {
  const query = new URLSearchParams(search);
  if (query.has("popup")) return "popup";
  if (query.has("tray-popover")) return "tray-popover";
  return "main";
}
