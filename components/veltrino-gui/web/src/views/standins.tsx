// Views whose own work comes later; each marks its place in the frame.
import { useEffect } from "react";
import type { ShowToast } from "../state/toasts";

export function SettingsTab(_props: { showToast: ShowToast; onSnapshotChanged: () => void }) {
  return <section className="tab-body" data-view="settings" />;
}

// Until its flow exists, the onboarding finishes as soon as it is shown, so a first
// start reaches the normal layout.
export function Onboarding({ onFinish }: { onFinish: () => void }) {
  useEffect(() => onFinish(), [onFinish]);
  return <section className="full-screen" data-view="onboarding" />;
}

