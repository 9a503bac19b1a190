// Toasts that front-end events raise, for the main window and the tray popover.
import { useEffect } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { withPeerName } from "../i18n/language";
import { currentLanguage, t } from "../i18n/store";
import type { ShowToast } from "../state/toasts";

const STAGED_TEXT_NAME = ".veltrino-clipboard";

type Payload = Record<string, unknown> | null;

export function useEventToasts(showToast: ShowToast): void {
  const bridge = useBridge();
  useEffect(() => {
    const removers = [
      bridge.on("transfer-auto-accepted", (raw) => {
        const offer = (((raw as Payload) ?? {}).offer as Payload) ?? {};
        const name = offer.file_name === STAGED_TEXT_NAME ? t("fileType.text") : String(offer.file_name ?? "");
        showToast(t("app.autoAcceptedFileFrom", { file: name, name: offer.sender_name ?? "" }), { type: "success" });
      }),
      bridge.on("suggest-contact", (raw) => {
        const suggestion = (raw as Payload) ?? {};
        showToast(t("app.sentFileAddContact", { name: suggestion.display_name ?? "" }), {
          duration: 15_000,
          action: {
            label: t("common.add"),
            onClick: () => {
              bridge
                .addContact(String(suggestion.user_id ?? ""))
                .catch((error) => console.warn("[contacts] add failed", error));
            },
          },
        });
      }),
      bridge.on("transfer-failed", (raw) => {
        const failure = (raw as Payload) ?? {};
        const diagnosis = (failure.diagnosis as Payload) ?? {};
        const params = withPeerName(diagnosis.params as Record<string, unknown> | undefined, currentLanguage());
        showToast(t(String(diagnosis.title_key ?? ""), params), {
          type: "error",
          action: {
            label: t("diag.sendLogs"),
            onClick: () => {
              bridge.sendDiagReport().then(
                () => showToast(t("settings.diag.sentToast"), { type: "success", duration: 6_000 }),
                () => showToast(t("settings.diag.failedToast"), { type: "error" }),
              );
            },
          },
        });
      }),
      bridge.on("transfer-rejected", () => showToast(t("app.transferDeclined"), { type: "error" })),
    ];
    return () => {
      for (const remove of removers) remove();
    };
  }, [bridge, showToast]);
}
