// The first-run flow: full-window steps that name the device, choose the look and the
// visibility, offer an account, the save folder and the file manager's entry, and end
// with a summary. The step table and its language are fixed when the flow starts.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { currentLanguage, useTranslation } from "../../i18n/store";
import { BubbleIcon, CheckIcon, LinkIcon, ShieldIcon } from "../../components/icons";
import type { ThemePreference } from "../../theme/theme";
import { AuthForm, useAuthForm } from "../settings/auth";
import { FileManagerStep } from "../fm_intro/FileManagerStep";
import { stepsFor, type OnboardingStep } from "./steps";
import { PlaneIcon } from "./TutorialOverlay";
import "../settings/settings.css";
import "./onboarding.css";

export interface OnboardingProps {
  platform?: string;
  defaultDeviceName: string;
  themePreference: ThemePreference;
  onThemeChange: (preference: ThemePreference) => void;
  onFinish: () => void;
}

export function OnboardingStepCard({
  title,
  body,
  children,
  error,
  primary,
  secondary,
}: {
  title: string;
  body: string;
  children?: ReactNode;
  error?: string | null;
  primary: ReactNode;
  secondary?: ReactNode;
}) {
  return (
    <div className="onboarding-card">
      <h1 className="onboarding-title">{title}</h1>
      <p className="onboarding-body">{body}</p>
      {children}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      {primary}
      {secondary}
    </div>
  );
}

function introIcon(kind: string): ReactNode {
  if (kind === "message") return <BubbleIcon size={40} />;
  if (kind === "key") return <LinkIcon size={40} />;
  if (kind === "lock") return <ShieldIcon size={40} />;
  return <PlaneIcon size={40} />;
}

function Primary({ label, disabled, onClick, type = "button" }: { label: string; disabled?: boolean; onClick?: () => void; type?: "button" | "submit" }) {
  return (
    <button type={type} className="button-primary onboarding-primary" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

function Secondary({ label, onClick, disabled }: { label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button type="button" className="text-button onboarding-secondary" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
}

function Choices({ step, chosen, onChoose }: { step: OnboardingStep; chosen: string; onChoose: (value: string) => void }) {
  return (
    <div className="onboarding-options">
      {(step.options ?? []).map((option) => (
        <button
          key={option.value}
          type="button"
          className={`onboarding-option${chosen === option.value ? " option-selected" : ""}`}
          aria-pressed={chosen === option.value}
          onClick={() => onChoose(option.value)}
        >
          <span className="onboarding-option-label">{option.label}</span>
          <span className="choice-desc">{option.description}</span>
          {chosen === option.value && <CheckIcon size={14} />}
        </button>
      ))}
    </div>
  );
}

export function Onboarding({ platform = "desktop", defaultDeviceName, themePreference, onThemeChange, onFinish }: OnboardingProps) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [steps] = useState(() => stepsFor(platform, currentLanguage()));
  const [index, setIndex] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const finished = useRef(false);

  const finish = useCallback(() => {
    if (finished.current) return;
    finished.current = true;
    onFinish();
  }, [onFinish]);

  // Goes on from the step at `from` only, so a late or repeated call cannot skip a step.
  const next = useCallback(
    (from: number) => {
      setError(null);
      if (from + 1 >= steps.length) finish();
      else setIndex((current) => (current === from ? from + 1 : current));
    },
    [steps.length, finish],
  );

  useEffect(() => {
    if (steps.length === 0) finish();
  }, [steps.length, finish]);

  const step = steps[index];
  if (!step) return null;
  return (
    <section className="full-screen onboarding" data-view="onboarding" data-step={step.id}>
      <StepBody
        key={step.id}
        step={step}
        error={error}
        setError={setError}
        next={() => next(index)}
        nextFrom={next}
        index={index}
        defaultDeviceName={defaultDeviceName}
        themePreference={themePreference}
        onThemeChange={onThemeChange}
        finish={finish}
        t={t}
        bridge={bridge}
      />
    </section>
  );
}

interface StepBodyProps {
  step: OnboardingStep;
  error: string | null;
  setError: (text: string | null) => void;
  next: () => void;
  nextFrom: (from: number) => void;
  index: number;
  defaultDeviceName: string;
  themePreference: ThemePreference;
  onThemeChange: (preference: ThemePreference) => void;
  finish: () => void;
  t: (key: string, params?: Record<string, unknown>) => string;
  bridge: ReturnType<typeof useBridge>;
}

function StepBody(props: StepBodyProps) {
  switch (props.step.kind) {
    case "intro":
      return <IntroStep {...props} />;
    case "text-input":
      return <NameStep {...props} />;
    case "choice":
      return props.step.id === "appearance" ? <AppearanceStep {...props} /> : <VisibilityStep {...props} />;
    case "account":
      return <AccountStep {...props} />;
    case "file-handling":
      return <FolderStep {...props} />;
    case "file-manager":
      return <ManagerStep {...props} />;
    default:
      return (
        <OnboardingStepCard
          title={props.step.title}
          body={props.step.body}
          primary={<Primary label={props.t("onboarding.startUsingApp")} onClick={props.next} />}
        />
      );
  }
}

function IntroStep({ step, next, t }: StepBodyProps) {
  const pages = step.intro_pages ?? [];
  const [page, setPage] = useState(0);
  const current = pages[page];
  const last = page >= pages.length - 1;
  return (
    <div className="onboarding-card">
      {current && (
        <>
          <div className="onboarding-icon">{introIcon(current.icon)}</div>
          <h1 className="onboarding-title">{current.title}</h1>
          <p className="onboarding-body">{current.body}</p>
        </>
      )}
      <div className="dots">
        {pages.map((_, i) => (
          <span key={i} className={`dot${i === page ? " dot-current" : ""}`} />
        ))}
      </div>
      <Primary
        label={t(last ? "onboarding.setUpThisDevice" : "common.next")}
        onClick={() => (last ? next() : setPage(page + 1))}
      />
    </div>
  );
}

function NameStep({ step, error, setError, next, defaultDeviceName, t, bridge }: StepBodyProps) {
  const [name, setName] = useState(defaultDeviceName);
  const touched = useRef(false);
  useEffect(() => {
    if (!touched.current) setName(defaultDeviceName);
  }, [defaultDeviceName]);
  const trimmed = name.trim();
  const save = () => {
    if (trimmed === "") return;
    setError(null);
    bridge.setSetting("display_name", trimmed).then(next, () => setError(t("onboarding.saveFailed")));
  };
  return (
    <OnboardingStepCard
      title={step.title}
      body={step.body}
      error={error}
      primary={<Primary label={t("common.continue")} disabled={trimmed === ""} onClick={save} />}
    >
      <input
        className="text-field"
        aria-label={step.title}
        placeholder={t("onboarding.deviceNamePlaceholder")}
        value={name}
        onChange={(event) => {
          touched.current = true;
          setName(event.target.value);
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter") save();
        }}
      />
    </OnboardingStepCard>
  );
}

function AppearanceStep({ step, next, themePreference, onThemeChange, t }: StepBodyProps) {
  const [chosen, setChosen] = useState<string>(themePreference);
  return (
    <OnboardingStepCard
      title={step.title}
      body={step.body}
      primary={
        <Primary
          label={t("common.continue")}
          onClick={() => {
            onThemeChange(chosen as ThemePreference);
            next();
          }}
        />
      }
    >
      <Choices
        step={step}
        chosen={chosen}
        onChoose={(value) => {
          setChosen(value);
          onThemeChange(value as ThemePreference);
        }}
      />
    </OnboardingStepCard>
  );
}

function VisibilityStep({ step, error, setError, next, t, bridge }: StepBodyProps) {
  const [chosen, setChosen] = useState("everyone");
  return (
    <OnboardingStepCard
      title={step.title}
      body={step.body}
      error={error}
      primary={
        <Primary
          label={t("common.continue")}
          onClick={() => {
            setError(null);
            bridge.setVisibility(chosen).then(next, () => setError(t("onboarding.saveFailed")));
          }}
        />
      }
    >
      <Choices step={step} chosen={chosen} onChoose={setChosen} />
    </OnboardingStepCard>
  );
}

function AccountStep({ step, next, t }: StepBodyProps) {
  const form = useAuthForm(next);
  const label = form.loading ? "onboarding.pleaseWait" : form.registering ? "onboarding.createAccount" : "onboarding.signIn";
  return (
    <OnboardingStepCard
      title={step.title}
      body={step.body}
      primary={null}
      secondary={<Secondary label={t("onboarding.skipForNow")} onClick={next} />}
    >
      <AuthForm state={form} submitButton={<Primary type="submit" label={t(label)} disabled={!form.canSubmit} />} />
    </OnboardingStepCard>
  );
}

function FolderStep({ step, next, t, bridge }: StepBodyProps) {
  const [folder, setFolder] = useState<string | null>(null);
  const [ask, setAsk] = useState(false);
  const touched = useRef(false);
  useEffect(() => {
    let live = true;
    bridge.getSetting("ask_save_location").then(
      (value) => {
        if (live && !touched.current) setAsk(value === "true");
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [bridge]);
  const choose = async () => {
    try {
      const chosen = await bridge.pickFolder();
      if (!chosen) return;
      await bridge.setSetting("save_dir", chosen);
      setFolder(chosen);
    } catch (failure) {
      console.warn("Folder picker failed:", failure);
    }
  };
  return (
    <OnboardingStepCard
      title={step.title}
      body={step.body}
      primary={
        <Primary
          label={t("common.continue")}
          onClick={() => {
            bridge.setSetting("ask_save_location", ask ? "true" : "false").then(next, () => undefined);
          }}
        />
      }
      secondary={<Secondary label={t("onboarding.useDefaultFolder")} onClick={next} />}
    >
      <button type="button" className="button-secondary folder-button" onClick={() => void choose()}>
        <span aria-hidden="true">📁</span> <span className="mono">{folder ?? t("onboarding.chooseSaveFolder")}</span>
      </button>
      <label className="settings-row">
        <input
          type="checkbox"
          checked={ask}
          onChange={(event) => {
            touched.current = true;
            setAsk(event.target.checked);
          }}
        />
        {t("onboarding.askWhereToSave")}
      </label>
    </OnboardingStepCard>
  );
}

function ManagerStep({ step, nextFrom, index }: StepBodyProps) {
  const done = useCallback(() => {
    try {
      localStorage.setItem("fileManagerIntroSeen", "true");
    } catch {
      // Without storage the introduction may show once more.
    }
    nextFrom(index);
  }, [nextFrom, index]);
  return (
    <div className="onboarding-card" data-title={step.title}>
      <FileManagerStep title={step.title} body={step.body} onDone={done} />
    </div>
  );
}
