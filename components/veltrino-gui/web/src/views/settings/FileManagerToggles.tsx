// One switch per file manager for the "Send with Veltrino" entry, with its failures
// shown inline and the entry's state read again after one.
import { useEffect, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { ToggleRow } from "./blocks";
import { changeFailureReason, entryInstalled, readReport, toggleDisabled, type FileManagerReport, type FileManagerStatus } from "./rules";

export function FileManagerToggles() {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [report, setReport] = useState<FileManagerReport | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");

  useEffect(() => {
    let live = true;
    bridge.fileManagerStatus().then(
      (answer) => live && setReport(readReport(answer)),
      (failure) => console.warn("File manager status failed:", failure),
    );
    return () => {
      live = false;
    };
  }, [bridge]);

  if (!report || report.managers.length === 0) return null;
  const several = report.managers.length > 1;

  const description = (manager: FileManagerStatus): string | undefined => {
    const state = manager.state;
    let text: string | undefined;
    if (state.state === "installed" && state.scope === "system") text = t("settings.fileHandling.fileManagerSystem");
    else if (state.state === "needs_package") {
      text = manager.can_install ? t("fileManager.needsPackage") : t("fileManager.needsPackageManual", { package: state.package ?? "" });
    }
    if (!several) return text;
    const name = t(`fileManager.name.${manager.kind}`);
    return text ? `${name} - ${text}` : name;
  };

  const flip = async (manager: FileManagerStatus, on: boolean) => {
    setRunning(true);
    setError("");
    try {
      const answer = on
        ? manager.state.state === "needs_package"
          ? await bridge.installFileManagerPackage(manager.kind)
          : await bridge.installFileManagerEntry(manager.kind)
        : await bridge.removeFileManagerEntry(manager.kind);
      const fresh = readReport(answer);
      if (fresh) setReport(fresh);
    } catch (failure) {
      const reason = changeFailureReason(failure, t("fileManager.moveToApplications"));
      setError(t(on ? "fileManager.failed" : "fileManager.removeFailed", { reason }));
      try {
        const fresh = readReport(await bridge.fileManagerStatus());
        if (fresh) setReport(fresh);
      } catch {
        // The shown state stays when it cannot be read again.
      }
    } finally {
      setRunning(false);
    }
  };

  return (
    <>
      {report.managers.map((manager, index) => (
        <ToggleRow
          key={`${manager.kind}-${index}`}
          label={t("settings.fileHandling.fileManagerLabel")}
          description={description(manager)}
          checked={entryInstalled(manager)}
          disabled={toggleDisabled(manager, running)}
          onChange={(on) => void flip(manager, on)}
        />
      ))}
      {error !== "" && <p className="inline-error">{error}</p>}
    </>
  );
}
