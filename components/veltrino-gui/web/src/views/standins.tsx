// Views whose own work comes later; each marks its place in the frame.
import { useEffect } from "react";
import type { ShowToast } from "../state/toasts";

export function HistoryTab(_props: { showToast: ShowToast; onGoToSettings: () => void }) {
  return <section className="tab-body" data-view="history" />;
}

// Until its flow exists, the file-manager introduction finishes as soon as it is shown.
export function FileManagerStep({ onDone }: { onDone: () => void }) {
  useEffect(() => onDone(), [onDone]);
  return <section className="full-screen" data-view="file-manager" />;
}

export function PopupView() {
  return <main className="popup-view" data-view="popup" />;
}

export function TrayPopoverView() {
  return <main className="tray-popover-view" data-view="tray-popover" />;
}
