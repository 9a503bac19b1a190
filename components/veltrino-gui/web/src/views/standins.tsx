// Views whose own work comes later; each marks its place in the frame.
import { useEffect } from "react";
import type { ShowToast } from "../state/toasts";

export function HistoryTab(_props: { showToast: ShowToast; onGoToSettings: () => void }) {
  return <section className="tab-body" data-view="history" />;
}

export function SettingsTab(_props: { showToast: ShowToast; onSnapshotChanged: () => void }) {
  return <section className="tab-body" data-view="settings" />;
}

// Until their flows exist, the onboarding and the file-manager introduction finish as
// soon as they are shown, so a first start reaches the normal layout.
export function Onboarding({ onFinish }: { onFinish: () => void }) {
  useEffect(() => onFinish(), [onFinish]);
  return <section className="full-screen" data-view="onboarding" />;
}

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
