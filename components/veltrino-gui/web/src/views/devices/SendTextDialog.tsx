// A text to one device: Ctrl+Enter or Send sends the trimmed text.
import { useState } from "react";
import { useTranslation } from "../../i18n/store";
import { BubbleIcon } from "../../components/icons";
import { Modal } from "../../widgets/Modal";

function onMac(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.platform);
}

export function SendTextDialog({
  deviceName,
  onSend,
  onClose,
}: {
  deviceName: string;
  onSend: (text: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [sending, setSending] = useState(false);
  const trimmed = text.trim();
  const close = () => {
    if (!sending) onClose();
  };
  const send = () => {
    if (sending || trimmed === "") return;
    setSending(true);
    onSend(trimmed).then(
      () => undefined,
      () => setSending(false),
    );
  };
  return (
    <Modal onEscape={close} onBackdrop={close} label={t("common.sendText")} className="send-text-dialog">
      <div className="modal-head">
        <BubbleIcon size={20} />
        <div>
          <h2 className="modal-title">{t("common.sendText")}</h2>
          <p className="modal-subtitle">{t("sendText.toDevice", { name: deviceName })}</p>
        </div>
      </div>
      <textarea
        className="send-text-area"
        value={text}
        disabled={sending}
        placeholder={t("sendText.placeholder")}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
            event.preventDefault();
            send();
          }
        }}
      />
      <p className="muted-small">{t("sendText.sendShortcut", { key: onMac() ? "⌘" : "Ctrl" })}</p>
      <div className="modal-buttons">
        <button type="button" className="button-secondary" disabled={sending} onClick={close}>
          {t("common.cancel")}
        </button>
        <button type="button" className="button-primary" disabled={sending || trimmed === ""} onClick={send}>
          {sending && <span className="spinner spinner-small" aria-hidden="true" />}
          {sending ? t("sendText.sending") : t("common.send")}
        </button>
      </div>
    </Modal>
  );
}
