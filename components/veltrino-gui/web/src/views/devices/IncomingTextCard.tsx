// Another device sent a text: its links open in the system, Copy copies it, and the
// card goes away by hand or when the countdown ends.
import { useRef } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { BubbleIcon } from "../../components/icons";
import { LinkedText } from "../../widgets/LinkedText";
import { isSingleWebAddress } from "../../widgets/links";
import { useCopy } from "../../widgets/useCopy";
import { useCountdown } from "./useCountdown";

export function IncomingTextCard({
  senderName,
  text,
  onDismiss,
}: {
  senderName: string;
  text: string;
  onDismiss: () => void;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const dismissed = useRef(false);
  const { copied, copy } = useCopy();

  const dismiss = () => {
    if (dismissed.current) return;
    dismissed.current = true;
    onDismiss();
  };
  const { total, remaining } = useCountdown(dismiss);
  const open = (url: string) => {
    bridge.openExternal(url).catch((error) => console.warn("[text] open failed", error));
  };
  const single = isSingleWebAddress(text);
  return (
    <div className="incoming-card text-card">
      <div className="countdown-bar countdown-top" data-remaining={remaining} style={{ width: `${(remaining / total) * 100}%` }} />
      <div className="incoming-main">
        <BubbleIcon size={20} />
        <p className="incoming-title">
          <strong>{senderName}</strong> {t("incoming.sentText")}
        </p>
      </div>
      <div className="received-text">
        <LinkedText text={text} onOpen={open} />
      </div>
      <div className="incoming-buttons">
        <button type="button" className="button-secondary" onClick={dismiss}>
          {t("common.dismiss")}
        </button>
        {single && (
          <button
            type="button"
            className="button-secondary"
            onClick={() => {
              open(text.trim());
              dismiss();
            }}
          >
            {t("common.open")}
          </button>
        )}
        <button
          type="button"
          className="button-primary"
          onClick={() => copy(text)}
        >
          {copied ? `✓ ${t("common.copied")}` : t("common.copy")}
        </button>
      </div>
    </div>
  );
}
