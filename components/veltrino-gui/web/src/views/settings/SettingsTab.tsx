// The settings tab: the settings read when it opens, every change shown at once and
// confirmed with "Saved" or rolled back with "Couldn't save the change".
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { storeLanguageSetting, t as translateNow, useTranslation } from "../../i18n/store";
import type { PairedDevice } from "../../state/snapshot";
import { soundSwitch } from "../../state/sound";
import type { ShowToast } from "../../state/toasts";
import type { ThemePreference } from "../../theme/theme";
import { AccountSection, ContactsSection, type AuthStatus, type Contact } from "./AccountSection";
import { OptionButton, SectionHeading, SettingsCard, ToggleRow } from "./blocks";
import { MyDevicesSection, PairedDevicesSection } from "./DeviceSections";
import { FileManagerToggles } from "./FileManagerToggles";
import { PopupPositionSection } from "./PopupPositionSection";
import type { ServerDevice } from "./devices";
import { reportNote } from "./devices";
import {
  DEFAULT_SAVE_DIR,
  defaultSettings,
  loadSettings,
  nameToSave,
  saveSetting,
  timeLeft,
  TIMEOUT_CHOICES,
  type SettingKey,
  type SettingValues,
} from "./rules";
import "./settings.css";

export interface SettingsTabProps {
  displayName: string;
  onDisplayNameChanged: () => void;
  showToast: ShowToast;
  themePreference: ThemePreference;
  onThemePreferenceChange: (preference: ThemePreference) => void;
  onVisibilityChanged: () => void;
  visibility: string;
  discoveryNotices: { name: string; key: string }[];
  visibilityExpiresInSecs?: number | null;
  everyoneIsTemporary?: boolean;
  pairedDevices: PairedDevice[];
  onlineDeviceIds: string[];
}

const VISIBILITY_MODES = [
  { mode: "everyone", icon: "🌍", label: "visibility.everyone.label", desc: "visibility.everyone.desc" },
  { mode: "contacts_only", icon: "👥", label: "visibility.contactsOnly.label", desc: "visibility.contactsOnly.desc" },
  { mode: "none", icon: "🚫", label: "visibility.none.label", desc: "visibility.none.desc" },
];

// Enter leaves a text field, which saves it.
function blurOnEnter(event: KeyboardEvent<HTMLInputElement>) {
  if (event.key === "Enter") event.currentTarget.blur();
}

export function SettingsTab(props: SettingsTabProps) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const { showToast } = props;
  const [values, setValues] = useState<SettingValues | null>(null);
  const [autostart, setAutostart] = useState(false);
  const [everyoneTemporary, setEveryoneTemporary] = useState(Boolean(props.everyoneIsTemporary));
  const [visibility, setVisibility] = useState(props.visibility);
  const [name, setName] = useState(props.displayName);
  const [saveDir, setSaveDir] = useState(DEFAULT_SAVE_DIR);
  const [autoDir, setAutoDir] = useState("");
  // The last stored folder texts; the shown default counts as stored.
  const storedDirs = useRef({ save_dir: DEFAULT_SAVE_DIR, auto_accept_save_dir: "" });
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [contacts, setContacts] = useState<Contact[]>([]);
  const [myDevices, setMyDevices] = useState<ServerDevice[]>([]);
  const [accountLoading, setAccountLoading] = useState(true);
  const [note, setNote] = useState("");
  const [sending, setSending] = useState(false);

  // In the page's language at the time the answer comes, which a language change just set.
  const saved = useCallback(() => showToast(translateNow("common.saved"), { type: "success", duration: 2_000 }), [showToast]);
  const failed = useCallback(() => showToast(translateNow("settings.saveFailed"), { type: "error" }), [showToast]);

  useEffect(() => {
    let live = true;
    void loadSettings((key) => bridge.getSetting(key)).then((loaded) => {
      if (!live) return;
      setValues(loaded);
      setSaveDir(loaded.save_dir);
      setAutoDir(loaded.auto_accept_save_dir);
      storedDirs.current = { save_dir: loaded.save_dir, auto_accept_save_dir: loaded.auto_accept_save_dir };
    });
    bridge.getAutostart().then(
      (on) => live && setAutostart(on === true),
      (error) => console.warn("Failed to load autostart:", error),
    );
    return () => {
      live = false;
    };
  }, [bridge]);

  useEffect(() => setVisibility(props.visibility), [props.visibility]);
  useEffect(() => setEveryoneTemporary(Boolean(props.everyoneIsTemporary)), [props.everyoneIsTemporary]);

  const change = useCallback(
    <K extends SettingKey>(key: K, value: SettingValues[K]) => {
      const previous = values ? values[key] : defaultSettings()[key];
      void saveSetting(key, value, previous, {
        show: (shown) => {
          setValues((current) => (current ? { ...current, [key]: shown } : current));
          if (key === "play_sound") soundSwitch.drop();
        },
        write: (k, v) => bridge.setSetting(k, v),
        saved,
        failed,
      });
    },
    [bridge, values, saved, failed],
  );

  const saveName = () => {
    const next = nameToSave(name, props.displayName);
    if (next === null) return;
    setName(next);
    bridge.setSetting("display_name", next).then(
      () => {
        props.onDisplayNameChanged();
        saved();
      },
      (error) => {
        console.warn("Failed to save device name:", error);
        setName(props.displayName);
        failed();
      },
    );
  };

  const saveDirectory = (key: "save_dir" | "auto_accept_save_dir", text: string) => {
    if (text === storedDirs.current[key]) return;
    const show = key === "save_dir" ? setSaveDir : setAutoDir;
    show(text);
    bridge.setSetting(key, text).then(
      () => {
        storedDirs.current = { ...storedDirs.current, [key]: text };
        saved();
      },
      (error) => {
        console.warn(key === "save_dir" ? "Failed to persist save path:" : "Failed to persist auto-accept save path:", error);
        show(storedDirs.current[key]);
        failed();
      },
    );
  };

  const pickDirectory = async (key: "save_dir" | "auto_accept_save_dir") => {
    try {
      const chosen = await bridge.pickFolder();
      if (chosen) saveDirectory(key, chosen);
    } catch (error) {
      console.warn("Folder picker failed:", error);
    }
  };

  const chooseLanguage = (language: "system" | "en" | "de") => {
    const previous = values?.language ?? "system";
    setValues((current) => (current ? { ...current, language } : current));
    storeLanguageSetting((k, v) => bridge.setSetting(k, v), language).then(saved, (error) => {
      console.warn("Failed to set language:", error);
      setValues((current) => (current ? { ...current, language: previous } : current));
      failed();
    });
  };

  const chooseVisibility = (mode: string) => {
    const previous = visibility;
    setVisibility(mode);
    bridge
      .setVisibility(mode)
      .then(() => bridge.setSetting("visibility", mode))
      .then(
        () => {
          props.onVisibilityChanged();
          saved();
        },
        (error) => {
          console.warn("Failed to set visibility:", error);
          setVisibility(previous);
          failed();
        },
      );
  };

  const changeAutostart = (on: boolean) => {
    setAutostart(on);
    bridge.setAutostart(on).then(saved, (error) => {
      console.warn("Failed to set autostart:", error);
      setAutostart(!on);
      failed();
    });
  };

  const changeTemporary = (on: boolean) => {
    void saveSetting("everyone_is_temporary", on, everyoneTemporary, {
      show: setEveryoneTemporary,
      write: (k, v) => bridge.setSetting(k, v),
      saved,
      failed,
    });
  };

  const onAuthChange = useCallback(
    (status: AuthStatus) => {
      setAuth(status);
      if (!status.signed_in) {
        setContacts([]);
        setMyDevices([]);
        setAccountLoading(false);
        return;
      }
      setAccountLoading(true);
      void Promise.allSettled([bridge.getContacts(), bridge.getMyDevices()]).then(([c, d]) => {
        if (c.status === "fulfilled" && Array.isArray(c.value)) setContacts(c.value as Contact[]);
        if (d.status === "fulfilled" && Array.isArray(d.value)) setMyDevices(d.value as ServerDevice[]);
        if (c.status === "rejected" || d.status === "rejected") {
          console.warn("Failed to fetch contacts/devices:", c.status === "rejected" ? c.reason : (d as PromiseRejectedResult).reason);
        }
        setAccountLoading(false);
      });
    },
    [bridge],
  );

  const sendReport = () => {
    setSending(true);
    bridge.sendDiagReport(reportNote(note)).then(
      (id) => {
        setNote("");
        showToast(t("settings.diag.sentToast", { id: String(id) }), { type: "success", duration: 6_000 });
      },
      (error) => {
        console.warn("[diag] send failed", error);
        showToast(t("settings.diag.failedToast"), { type: "error" });
      },
    ).finally(() => setSending(false));
  };

  const badge = timeLeft(props.visibilityExpiresInSecs);
  const everyoneLabel = t("visibility.everyone.label");
  const heading = (key: string): ReactNode => <SectionHeading>{t(key)}</SectionHeading>;

  return (
    <section className="tab-body settings-tab" data-view="settings">
      <h1 className="settings-title">{t("settings.title")}</h1>
      <div className="settings-scroll">
        {heading("settings.appearance.header")}
        <div className="option-row">
          {(["system", "light", "dark"] as const).map((preference) => (
            <OptionButton
              key={preference}
              icon={<span aria-hidden="true">{preference === "system" ? "◐" : preference === "light" ? "☀" : "☾"}</span>}
              label={t(`settings.theme.${preference}`)}
              selected={props.themePreference === preference}
              onClick={() => props.onThemePreferenceChange(preference)}
            />
          ))}
        </div>

        {heading("settings.device.header")}
        <SettingsCard>
          <label className="field-label" htmlFor="settings-device-name">
            {t("settings.device.nameLabel")}
          </label>
          <input
            id="settings-device-name"
            className="text-field"
            value={name}
            onChange={(event) => setName(event.target.value)}
            onBlur={saveName}
            onKeyDown={blurOnEnter}
          />
        </SettingsCard>

        {heading("settings.language.header")}
        <div className="option-row">
          {(["system", "en", "de"] as const).map((language) => (
            <OptionButton
              key={language}
              label={t(`language.${language}`)}
              selected={(values?.language ?? "system") === language}
              onClick={() => chooseLanguage(language)}
            />
          ))}
        </div>

        {heading("settings.visibility.header")}
        {VISIBILITY_MODES.map((choice) => (
          <button
            key={choice.mode}
            type="button"
            className={`visibility-choice${visibility === choice.mode ? " option-selected" : ""}`}
            aria-pressed={visibility === choice.mode}
            data-mode={choice.mode}
            onClick={() => chooseVisibility(choice.mode)}
          >
            <span aria-hidden="true">{choice.icon}</span>
            <span className="choice-text">
              <span>
                {t(choice.label)}
                {choice.mode === "everyone" && badge !== null && (
                  <span className="time-badge">{t("settings.visibility.timeLeft", { time: badge })}</span>
                )}
              </span>
              <span className="choice-desc">{t(choice.desc)}</span>
            </span>
            {visibility === choice.mode && <span className="success-text">✓</span>}
          </button>
        ))}
        <SettingsCard>
          {!everyoneTemporary && (
            <p className="settings-note">
              {t("settings.visibility.everyoneWarningPre")} <em>{everyoneLabel}</em> {t("settings.visibility.everyoneWarningPost")}
            </p>
          )}
          <ToggleRow
            label={t("settings.visibility.limitToggleLabel")}
            description={t("settings.visibility.limitToggleDesc")}
            checked={everyoneTemporary}
            onChange={changeTemporary}
          />
        </SettingsCard>

        {values && (
          <>
            {heading("settings.fileHandling.header")}
            <SettingsCard>
              <label className="field-label" htmlFor="settings-save-dir">
                {t("settings.fileHandling.saveTo")}
              </label>
              <div className="field-row">
                <input
                  id="settings-save-dir"
                  className="text-field mono"
                  value={saveDir}
                  onChange={(event) => setSaveDir(event.target.value)}
                  onBlur={(event) => saveDirectory("save_dir", event.target.value)}
                  onKeyDown={blurOnEnter}
                />
                <button type="button" className="button-secondary" onClick={() => void pickDirectory("save_dir")}>
                  {t("settings.fileHandling.chooseFolder")}
                </button>
              </div>
              <label className="field-label" htmlFor="settings-auto-dir">
                {t("settings.fileHandling.autoAcceptLabel")}
              </label>
              <div className="field-row">
                <input
                  id="settings-auto-dir"
                  className="text-field mono"
                  value={autoDir}
                  placeholder={t("settings.fileHandling.sameAsAbove")}
                  onChange={(event) => setAutoDir(event.target.value)}
                  onBlur={(event) => saveDirectory("auto_accept_save_dir", event.target.value)}
                  onKeyDown={blurOnEnter}
                />
                <button
                  type="button"
                  className="button-secondary"
                  aria-label={t("settings.fileHandling.chooseAutoAcceptFolder")}
                  onClick={() => void pickDirectory("auto_accept_save_dir")}
                >
                  …
                </button>
              </div>
              <p className="settings-note">{t("settings.fileHandling.autoAcceptDesc")}</p>
              <ToggleRow
                label={t("settings.fileHandling.autoAcceptToggleLabel")}
                checked={values.auto_accept_own_devices}
                onChange={(on) => change("auto_accept_own_devices", on)}
              />
              <ToggleRow
                label={t("settings.fileHandling.askSaveLocationLabel")}
                description={t("settings.fileHandling.askSaveLocationDesc")}
                checked={values.ask_save_location}
                onChange={(on) => change("ask_save_location", on)}
              />
              <FileManagerToggles />
            </SettingsCard>

            {heading("settings.preferences.header")}
            <SettingsCard>
              <ToggleRow label={t("settings.preferences.startAtLoginLabel")} checked={autostart} onChange={changeAutostart} />
              <ToggleRow
                label={t("settings.preferences.showPopupLabel")}
                description={t("settings.preferences.showPopupOffDesktop")}
                checked={values.show_popup}
                onChange={(on) => change("show_popup", on)}
              />
              <ToggleRow
                label={t("settings.preferences.playSoundsLabel")}
                checked={values.play_sound}
                onChange={(on) => change("play_sound", on)}
              />
              <ToggleRow
                label={t("settings.preferences.bleDiscoveryLabel")}
                description={t("settings.preferences.bleDiscoveryDesc")}
                checked={values.ble_discovery}
                onChange={(on) => change("ble_discovery", on)}
              />
              {props.discoveryNotices.map((notice) => (
                <p key={notice.name} className="settings-note">
                  {t(notice.key)}
                </p>
              ))}
              <hr />
              <span className="field-label">{t("settings.preferences.autoDeclineTimeoutLabel")}</span>
              <div className="option-row">
                {TIMEOUT_CHOICES.map((seconds) => (
                  <OptionButton
                    key={seconds}
                    label={`${seconds}s`}
                    selected={values.transfer_timeout === seconds}
                    onClick={() => change("transfer_timeout", seconds)}
                  />
                ))}
              </div>
            </SettingsCard>
          </>
        )}

        <PopupPositionSection />

        <AccountSection onAuthChange={onAuthChange} showToast={showToast} />
        {auth?.signed_in && (
          <ContactsSection contacts={contacts} setContacts={setContacts} loading={accountLoading} />
        )}

        <PairedDevicesSection paired={props.pairedDevices} onlineDeviceIds={props.onlineDeviceIds} showToast={showToast} />
        {auth?.signed_in && (
          <MyDevicesSection devices={myDevices} setDevices={setMyDevices} showToast={showToast} />
        )}

        {heading("settings.diag.title")}
        <SettingsCard>
          {values && (
            <ToggleRow
              label={t("settings.diag.autoSend.label")}
              description={t("settings.diag.autoSend.description")}
              checked={values.auto_send_diagnostics}
              onChange={(on) => change("auto_send_diagnostics", on)}
            />
          )}
          <hr />
          <p className="settings-note">{t("settings.diag.description")}</p>
          <input
            className="text-field"
            value={note}
            placeholder={t("settings.diag.notePlaceholder")}
            onChange={(event) => setNote(event.target.value)}
          />
          <button type="button" className="button-primary" disabled={sending} onClick={sendReport}>
            {t(sending ? "settings.diag.sending" : "settings.diag.sendButton")}
          </button>
        </SettingsCard>

        <SettingsCard>
          <button
            type="button"
            className="button-secondary"
            onClick={() => {
              try {
                localStorage.removeItem("onboarded");
              } catch {
                // Without storage the introduction cannot be asked for again.
              }
              window.location.reload();
            }}
          >
            {t("settings.replayOnboarding")}
          </button>
        </SettingsCard>
      </div>
    </section>
  );
}
