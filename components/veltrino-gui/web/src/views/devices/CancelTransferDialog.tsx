// The confirmation before an outgoing transfer is stopped.
import { useTranslation } from "../../i18n/store";
import { Modal } from "../../widgets/Modal";

export function CancelTransferDialog({ onKeep, onConfirm }: { onKeep: () => void; onConfirm: () => void }) {
  const { t } = useTranslation();
  return (
    <Modal onEscape={onKeep} onBackdrop={onKeep} label={t("transfer.cancelTitle")} className="cancel-dialog">
      <h2 className="modal-title">{t("transfer.cancelTitle")}</h2>
      <p className="modal-message">{t("transfer.cancelBody")}</p>
      <div className="modal-buttons">
        <button type="button" className="button-secondary" onClick={onKeep}>
          {t("transfer.keepTransferring")}
        </button>
        <button type="button" className="button-danger" onClick={onConfirm}>
          {t("transfer.cancelTransfer")}
        </button>
      </div>
    </Modal>
  );
}
