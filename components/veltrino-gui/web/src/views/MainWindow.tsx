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
import { FileManagerStep, fileManagerStepTexts } from "./fm_intro/FileManagerStep";
import { HistoryTab } from "./history/HistoryTab";
import { SettingsTab } from "./settings/SettingsTab";
import { discoveryNotices } from "./settings/rules";
import { Onboarding } from "./onboarding/Onboarding";
import { TutorialOverlay } from "./onboarding/TutorialOverlay";
import { applyTheme, resolveTheme, storedThemePreference, systemIsDark, THEME_KEY, type ThemePreference } from "../theme/theme";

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

// The theme choice, kept in local storage, applied here and told to the other windows.
function useThemePreference(): [ThemePreference, (preference: ThemePreference) => void] {
  const bridge = useBridge();
  const [preference, setPreference] = useState<ThemePreference>(storedThemePreference);
  useEffect(() => bridge.on("theme-preference-changed", () => setPreference(storedThemePreference())), [bridge]);
  const change = useCallback(
    (next: ThemePreference) => {
      setPreference(next);
      store(THEME_KEY, next);
      applyTheme(resolveTheme(next, systemIsDark()));
      bridge.emit("theme-preference-changed", next).catch(() => undefined);
    },
    [bridge],
  );
  return [preference, change];
}

function NormalLayout({
  activeTab,
  setActiveTab,
  themePreference,
  onThemePreferenceChange,
}: {
  activeTab: TabId;
  setActiveTab: (tab: TabId) => void;
  themePreference: ThemePreference;
  onThemePreferenceChange: (preference: ThemePreference) => void;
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
        {activeTab === "settings" && (
          <SettingsTab
            displayName={snapshot?.display_name || t("device.unknown")}
            onDisplayNameChanged={refetch}
            showToast={showToast}
            themePreference={themePreference}
            onThemePreferenceChange={onThemePreferenceChange}
            onVisibilityChanged={refetch}
            visibility={snapshot?.visibility || "everyone"}
            discoveryNotices={discoveryNotices(snapshot?.health?.subsystems)}
            visibilityExpiresInSecs={snapshot?.visibility_expires_in_secs}
            everyoneIsTemporary={snapshot?.everyone_is_temporary}
            pairedDevices={snapshot?.paired_devices ?? NO_PAIRED}
            onlineDeviceIds={(snapshot?.devices ?? []).map((device) => String((device as { id?: unknown }).id))}
          />
        )}
      </div>
      <TabBar active={activeTab} onSelect={setActiveTab} />
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}

const NO_PAIRED: never[] = [];

export function MainWindow() {
  const bridge = useBridge();
  const { language } = useTranslation();
  const { snapshot } = useSnapshot();
  const [themePreference, changeTheme] = useThemePreference();
  const [tour, setTour] = useState(false);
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
        platform="desktop"
        defaultDeviceName={snapshot?.display_name ?? ""}
        themePreference={themePreference}
        onThemeChange={changeTheme}
        onFinish={() => {
          setOnboarding(false);
          store("onboarded", "true");
          setTour(true);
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
      <NormalLayout
        activeTab={activeTab}
        setActiveTab={setActiveTab}
        themePreference={themePreference}
        onThemePreferenceChange={changeTheme}
      />
      {tour && (
        <TutorialOverlay
          onDone={() => {
            store("onboarded", "true");
            setTour(false);
          }}
        />
      )}
    </ServiceStatusFrame>
  );
}
