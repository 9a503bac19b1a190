// The main window: the first-run onboarding, a one-time file-manager introduction, or
// the header, the active tab and the tab bar inside the service-link frame.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { useTranslation } from "../i18n/store";
import { degradedState, useSnapshot } from "../state/SnapshotProvider";
import { useToasts } from "../state/toasts";
import { ToastStack } from "../components/ToastStack";
import { DevicesIcon, HistoryIcon, SettingsIcon } from "../components/icons";
import { ServiceStatusFrame } from "./ServiceStatusFrame";
import { headerFromSnapshot, WindowHeader } from "./WindowHeader";
import { useEventToasts } from "./EventToasts";
import { DevicesTab } from "./devices/DevicesTab";
import { Onboarding, SettingsTab } from "./standins";
import { FileManagerStep, fileManagerStepTexts } from "./fm_intro/FileManagerStep";
import { HistoryTab } from "./history/HistoryTab";

export type TabId = "devices" | "clipboard" | "history" | "settings";

export const TABS: { id: TabId; key: string; icon: (active: boolean) => ReactNode; shown: boolean }[] = [
  { id: "devices", key: "nav.devices", icon: (a) => <DevicesIcon size={20} strokeWidth={a ? 2.4 : 1.8} />, shown: true },
  { id: "clipboard", key: "nav.clipboard", icon: () => null, shown: false },
  { id: "history", key: "nav.history", icon: (a) => <HistoryIcon size={20} strokeWidth={a ? 2.4 : 1.8} />, shown: true },
  { id: "settings", key: "nav.settings", icon: (a) => <SettingsIcon size={20} strokeWidth={a ? 2.4 : 1.8} />, shown: true },
];

export const SERVICE_NOUN = "background service";

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage may be unavailable; the flag then holds for this run only.
  }
}

export function TabBar({ active, onSelect }: { active: TabId; onSelect: (tab: TabId) => void }) {
  const { t } = useTranslation();
  return (
    <nav className="tab-bar">
      {TABS.filter((tab) => tab.shown).map((tab) => (
        <button
          key={tab.id}
          type="button"
          className={`tab-button${tab.id === active ? " tab-active" : ""}`}
          aria-current={tab.id === active ? "page" : undefined}
          onClick={() => onSelect(tab.id)}
        >
          {tab.icon(tab.id === active)}
          <span>{t(tab.key)}</span>
        </button>
      ))}
    </nav>
  );
}

function NormalLayout({
  activeTab,
  setActiveTab,
}: {
  activeTab: TabId;
  setActiveTab: (tab: TabId) => void;
}) {
  const { t } = useTranslation();
  const { snapshot, stage, refetch } = useSnapshot();
  const { toasts, showToast, dismissToast } = useToasts();
  useEventToasts(showToast);
  const goToSettings = useCallback(() => setActiveTab("settings"), [setActiveTab]);
  const { degraded } = degradedState(stage, snapshot);
  return (
    <div className="main-window">
      <WindowHeader
        {...headerFromSnapshot(snapshot, degraded, t("device.unknown"))}
        showDeviceLine={activeTab === "devices"}
      />
      <div className="tab-area">
        <div className="tab-keep" hidden={activeTab !== "devices"}>
          <DevicesTab
            showToast={showToast}
            onGoToSettings={goToSettings}
            primary
            onFilesHandedOver={() => setActiveTab("devices")}
          />
        </div>
        {activeTab === "history" && <HistoryTab showToast={showToast} onGoToSettings={goToSettings} />}
        {activeTab === "settings" && <SettingsTab showToast={showToast} onSnapshotChanged={refetch} />}
      </div>
      <TabBar active={activeTab} onSelect={setActiveTab} />
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}

export function MainWindow() {
  const bridge = useBridge();
  const { language } = useTranslation();
  const [activeTab, setActiveTab] = useState<TabId>("devices");
  const [onboarding, setOnboarding] = useState(() => stored("onboarded") === null);
  const [fileManagerIntro, setFileManagerIntro] = useState(
    () => stored("onboarded") !== null && stored("fileManagerIntroSeen") === null,
  );
  useEffect(() => bridge.on("show-settings-tab", () => setActiveTab("settings")), [bridge]);

  useEffect(() => {
    bridge.relabelFileManagerEntry(language).catch((error) => console.warn("relabel failed:", error));
  }, [bridge, language]);

  if (onboarding) {
    return (
      <Onboarding
        onFinish={() => {
          setOnboarding(false);
          store("onboarded", "true");
        }}
      />
    );
  }
  if (fileManagerIntro) {
    return (
      <FileManagerStep
        {...fileManagerStepTexts()}
        onDone={() => {
          store("fileManagerIntroSeen", "true");
          setFileManagerIntro(false);
        }}
      />
    );
  }
  return (
    <ServiceStatusFrame platformNoun={SERVICE_NOUN}>
      <NormalLayout activeTab={activeTab} setActiveTab={setActiveTab} />
    </ServiceStatusFrame>
  );
}
