// The building blocks every settings section draws with.
import type { ReactNode } from "react";
import { CheckIcon } from "../../components/icons";

export function SectionHeading({ children }: { children: ReactNode }) {
  return (
    <div className="section-heading">
      <span>{children}</span>
      <hr />
    </div>
  );
}

export function SettingsCard({ children, id }: { children: ReactNode; id?: string }) {
  return (
    <div className="settings-card" id={id}>
      {children}
    </div>
  );
}

export function OptionButton({
  icon,
  label,
  selected,
  disabled,
  onClick,
}: {
  icon?: ReactNode;
  label: string;
  selected: boolean;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={`option-button${selected ? " option-selected" : ""}`}
      aria-pressed={selected}
      disabled={disabled}
      onClick={onClick}
    >
      {icon}
      <span>{label}</span>
      {selected && <CheckIcon size={14} />}
    </button>
  );
}

export function ToggleRow({
  label,
  description,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  const flip = () => {
    if (!disabled) onChange(!checked);
  };
  return (
    <div className={`toggle-row${disabled ? " toggle-disabled" : ""}`} onClick={flip}>
      <div className="toggle-text">
        <span className="toggle-label">{label}</span>
        {description && <span className="toggle-desc">{description}</span>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        className={`switch${checked ? " switch-on" : ""}`}
        onClick={(event) => {
          event.stopPropagation();
          flip();
        }}
      >
        <span className="switch-knob" />
      </button>
    </div>
  );
}
