// What the explanation's buttons do.
import type { DesktopBridge } from "../bridge/desktop";
import type { ShowToast } from "../state/toasts";
import type { DiagnosisAction } from "./diagnosis";

export interface DiagnosisContext {
  bridge: Pick<DesktopBridge, "sendDiagReport" | "setVisibility">;
  t: (key: string, params?: Record<string, unknown>) => string;
  goToSettings: () => void;
  showToast: ShowToast;
}

export async function runDiagnosisAction(action: DiagnosisAction, context: DiagnosisContext): Promise<void> {
  const { bridge, t, goToSettings, showToast } = context;
  switch (action.type) {
    case "send_logs":
      try {
        const id = await bridge.sendDiagReport();
        showToast(t("settings.diag.sentToast", { id }), { type: "success", duration: 6_000 });
      } catch (error) {
        console.warn("[diag] send failed", error);
        showToast(t("settings.diag.failedToast"), { type: "error" });
      }
      return;
    case "make_yourself_visible":
      // Only the command: the stored visibility setting is the settings tab's.
      await bridge.setVisibility("everyone").catch((error) => console.warn("[diag] set visibility failed", error));
      return;
    case "sign_in":
    case "open_settings":
      goToSettings();
      return;
    case "check_other_device_awake":
    case "check_same_network":
    case "turn_on_bluetooth":
    case "retry":
      return;
    default:
      console.warn("[diag] unhandled action", action);
  }
}
