// A modal card over a dimmed backdrop, with the shared focus rules.
import { useRef, type ReactNode } from "react";
import { useModalFocus } from "./useModalFocus";

export function Modal({
  onEscape,
  onBackdrop,
  label,
  className = "",
  children,
}: {
  onEscape: () => void;
  onBackdrop: () => void;
  label: string;
  className?: string;
  children: ReactNode;
}) {
  const card = useRef<HTMLDivElement>(null);
  useModalFocus(card, onEscape);
  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target !== event.currentTarget) return;
        // Keeps the press from moving the focus after the dialog gave it back.
        event.preventDefault();
        onBackdrop();
      }}
    >
      <div ref={card} className={`modal-card ${className}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
