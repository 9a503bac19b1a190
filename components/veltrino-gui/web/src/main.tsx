// The page every window loads: it sets up language and theme, picks its view from the
// query string and draws it with one bridge into the program.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "@fontsource-variable/sora";
import "./main.css";
import { BridgeProvider } from "./bridge/BridgeProvider";
import { DesktopBridge } from "./bridge/desktop";
import { currentShell } from "./bridge/shell";
import { deriveLanguage } from "./i18n/language";
import { applyLanguageSetting, currentLanguage, setLanguage, t } from "./i18n/store";
import { HEALTH } from "./state/poller";
import { SnapshotProvider } from "./state/SnapshotProvider";
import { soundSwitch } from "./state/sound";
import { applyTheme, followSystemTheme, readThemePreference, resolveTheme, storedThemePreference, systemIsDark } from "./theme/theme";
import { chooseView } from "./views/choose";
import { MainWindow } from "./views/MainWindow";
import { PopupView } from "./views/popup/PopupView";
import { TrayPopoverView } from "./views/tray/TrayPopoverView";

function start(): void {
  const bridge = new DesktopBridge(currentShell(), t, currentLanguage);
  const read = (key: string) => bridge.getSetting(key);

  document.documentElement.lang = currentLanguage();
  void applyLanguageSetting(read);
  soundSwitch.setReader(read);
  bridge.on("live-setting-changed", (payload) => {
    const change = (payload ?? {}) as { key?: unknown; value?: unknown };
    if (change.key === "play_sound") soundSwitch.drop();
    if (change.key === "language") setLanguage(deriveLanguage(change.value));
  });

  let preference = storedThemePreference();
  applyTheme(resolveTheme(preference, systemIsDark()));
  followSystemTheme((dark) => applyTheme(resolveTheme(preference, dark)));
  bridge.on("theme-preference-changed", (payload) => {
    preference = readThemePreference(payload);
    applyTheme(resolveTheme(preference, systemIsDark()));
  });

  const view = chooseView(window.location.search);
  if (view !== "main") document.body.classList.add("transparent");
  const body =
    view === "popup" ? (
      <PopupView />
    ) : view === "tray-popover" ? (
      <SnapshotProvider pollMs={HEALTH.pollDesktopMs}>
        <TrayPopoverView />
      </SnapshotProvider>
    ) : (
      <SnapshotProvider pollMs={HEALTH.pollDesktopMs}>
        <MainWindow />
      </SnapshotProvider>
    );

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <BridgeProvider bridge={bridge}>{body}</BridgeProvider>
    </StrictMode>,
  );
}

start();
