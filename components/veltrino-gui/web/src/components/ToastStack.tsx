import { useTranslation } from "../i18n/store";
import type { Toast } from "../state/toasts";
import { CheckIcon, CloseIcon, InfoIcon } from "./icons";

export function ToastStack({ toasts, onDismiss }: { toasts: Toast[]; onDismiss: (id: number) => void }) {
  const { t } = useTranslation();
  if (toasts.length === 0) return null;
  return (
    <div className="toast-stack" role="alert" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast${toast.type ? ` toast-${toast.type}` : ""}`} data-toast-id={toast.id}>
          {toast.type === "error" && (
            <span className="toast-icon toast-icon-error"><CloseIcon size={12} strokeWidth={3} /></span>
          )}
          {toast.type === "success" && (
            <span className="toast-icon toast-icon-success"><CheckIcon size={12} strokeWidth={3} /></span>
          )}
          {toast.type === "info" && (
            <span className="toast-icon toast-icon-info"><InfoIcon size={12} strokeWidth={3} /></span>
          )}
          <span className="toast-message">{toast.message}</span>
          {toast.action && (
            <button
              type="button"
              className="toast-action"
              onClick={() => {
                toast.action!.onClick();
                onDismiss(toast.id);
              }}
            >
              {toast.action.label}
            </button>
          )}
          <button
            type="button"
            className="toast-dismiss"
            aria-label={t("common.dismiss")}
            onClick={() => onDismiss(toast.id)}
          >
            <CloseIcon size={12} />
          </button>
        </div>
      ))}
    </div>
  );
}
