// The introduction of the file manager's "Send with Veltrino" entry, with a picture of
// the user's file manager and the one action that fits the entry's state.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { currentLanguage, useTranslation } from "../../i18n/store";
import { CheckIcon } from "../../components/icons";
import { ContextMenuPicture, PICTURE_HEIGHT_PX } from "./ContextMenuPicture";
import { ending, failureReason, pictureKind, primaryManager, splitLabel, type FileManagerReport } from "./fileManager";
import "./fileManager.css";

type Running = "install" | "install_package" | undefined;

function toReport(answer: unknown): FileManagerReport | undefined {
  if (answer === null || typeof answer !== "object") return undefined;
  const report = answer as FileManagerReport;
  return Array.isArray(report.managers) ? report : { ...report, managers: [] };
}

export function FileManagerStep({ title, body, onDone }: { title: string; body: string; onDone: () => void }) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [report, setReport] = useState<FileManagerReport | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const [running, setRunning] = useState<Running>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    bridge.fileManagerStatus().then(
      (answer) => {
        if (!mounted.current) return;
        setReport(toReport(answer));
        setLoading(false);
      },
      (reason) => {
        console.warn("[fm] status failed", reason);
        if (mounted.current) setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, [bridge]);

  const run = async (action: "install" | "install_package") => {
    const primary = primaryManager(report);
    if (!primary || running) return;
    setRunning(action);
    setError(undefined);
    try {
      const answer =
        action === "install"
          ? await bridge.installFileManagerEntry(primary.kind)
          : await bridge.installFileManagerPackage(primary.kind);
      if (mounted.current) setReport(toReport(answer));
    } catch (reason) {
      if (mounted.current) setError(t("fileManager.failed", { reason: failureReason(reason, t("fileManager.moveToApplications")) }));
    } finally {
      if (mounted.current) setRunning(undefined);
    }
  };

  const state = ending(loading, report);
  const primary = primaryManager(report);
  const busy = running !== undefined;
  const label = t("fileManager.entryLabel");
  const wait = t("onboarding.pleaseWait");

  let message = null;
  if (state === "installed") {
    message = (
      <p className="fm-message fm-installed">
        <CheckIcon size={14} /> {t("fileManager.alreadySetUp")}
      </p>
    );
  } else if (state === "needs_package") {
    message = <p className="fm-message">{t("fileManager.needsPackage")}</p>;
  } else if (state === "needs_package_manual") {
    message = (
      <p className="fm-message">{t("fileManager.needsPackageManual", { package: primary?.state.package ?? "" })}</p>
    );
  } else if (state === "unavailable") {
    message = <p className="fm-message">{t("fileManager.unavailable")}</p>;
  }

  let buttons;
  if (state === "needs_click" || state === "needs_package") {
    const action = state === "needs_click" ? "install" : "install_package";
    buttons = (
      <>
        <button type="button" className="button-secondary" disabled={busy} onClick={onDone}>
          {t("fileManager.notNow")}
        </button>
        <button type="button" className="button-primary" disabled={busy} onClick={() => void run(action)}>
          {running === action ? wait : t(action === "install" ? "fileManager.addToMenu" : "fileManager.install")}
        </button>
      </>
    );
  } else {
    buttons = (
      <button type="button" className="button-primary" disabled={state === "loading" || busy} onClick={onDone}>
        {t("fileManager.gotIt")}
      </button>
    );
  }

  return (
    <section className="full-screen fm-step" data-view="file-manager" data-ending={state}>
      <h1 className="fm-title">{title}</h1>
      <p className="fm-body">
        {splitLabel(body, label).map((part, index) => (part.bold ? <strong key={index}>{part.text}</strong> : <span key={index}>{part.text}</span>))}
      </p>
      {state === "loading" ? (
        <div className="fm-picture-placeholder" style={{ height: PICTURE_HEIGHT_PX }} />
      ) : (
        <ContextMenuPicture kind={pictureKind(report)} />
      )}
      {message}
      {error && <p className="fm-error">{error}</p>}
      <div className="fm-buttons">{buttons}</div>
    </section>
  );
}

// The step's texts when it stands as a screen of its own.
export const FILE_MANAGER_STEP_TEXTS = {
  en: {
    title: "Send from your file manager",
    body: "Right-click any file or folder and choose Send with Veltrino. Veltrino opens with the files ready - just pick a device.",
  },
  de: {
    title: "Aus dem Dateimanager senden",
    body: "Klicke mit der rechten Maustaste auf eine Datei oder einen Ordner und wähle Mit Veltrino senden. Veltrino öffnet sich mit den Dateien - du wählst nur noch ein Gerät.",
  },
} as const;

export function fileManagerStepTexts(): { title: string; body: string } {
  return currentLanguage().startsWith("de") ? FILE_MANAGER_STEP_TEXTS.de : FILE_MANAGER_STEP_TEXTS.en;
}
