// DesktopBridge: the views' one way into the program. Every method sends one named
// command with camelCase arguments; `on` subscribes to front-end events.
import { currentShell, type Shell, type Unlisten } from "./shell";
import { lastSegment, proposedSavePath } from "./files";
import { toPairedDevice, toUiSnapshot, type PairedDevice, type UiSnapshot } from "../state/snapshot";

export interface PickedFile {
  name: string;
  size: number;
  handle: string;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;

// Settings whose change the other windows follow at once.
const LIVE_SETTINGS = new Set(["play_sound", "language"]);

function asError(reason: unknown): Error {
  return reason instanceof Error ? reason : new Error(String(reason));
}

function pathList(value: unknown): string[] {
  if (Array.isArray(value)) return value.filter((item): item is string => typeof item === "string");
  return typeof value === "string" ? [value] : [];
}

export class DesktopBridge {
  readonly canRevealFiles = true;

  constructor(
    private readonly shell: Shell = currentShell(),
    private readonly translate: Translate = (key) => key,
    private readonly currentLanguage: () => string = () => "en",
  ) {}

  get label(): string {
    return this.shell.label;
  }

  private call(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.shell.invoke(cmd, args);
  }

  // Subscribes at once and returns the remover at once; a remover called before the
  // subscription is in place removes it as soon as it is. `listening` runs once the
  // subscription is in place.
  on(event: string, handler: (payload: unknown) => void, listening?: () => void): Unlisten {
    let removed = false;
    let unlisten: Unlisten | undefined;
    this.shell
      .listen(event, (message) => {
        if (!removed) handler(message.payload);
      })
      .then(
        (remove) => {
          if (removed) remove();
          else {
            unlisten = remove;
            listening?.();
          }
        },
        (error) => console.warn(`[bridge] listen ${event} failed`, error),
      );
    return () => {
      removed = true;
      if (unlisten) {
        unlisten();
        unlisten = undefined;
      }
    };
  }

  emit(event: string, payload?: unknown): Promise<unknown> {
    return this.shell.emit(event, payload ?? null);
  }

  // Commands sent directly by views, outside the tables below.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.call(cmd, args);
  }

  // Transfers and snapshot.
  async getSnapshot(): Promise<UiSnapshot> {
    try {
      return toUiSnapshot(await this.call("get_snapshot"));
    } catch (reason) {
      throw asError(reason);
    }
  }
  sendFile(file: string, deviceId: string) {
    return this.call("send_file", { filePath: file, deviceId });
  }
  sendFiles(files: string[], deviceId: string) {
    return this.call("send_files", { filePaths: [...files], deviceId });
  }
  sendText(text: string, deviceId: string) {
    return this.call("send_text", { text, deviceId });
  }
  acceptTransfer(transferId: string, savePath: string | null) {
    return this.call("accept_transfer", { transferId, savePath });
  }
  rejectTransfer(transferId: string) {
    return this.call("reject_transfer", { transferId });
  }
  cancelTransfer(transferId: string) {
    return this.call("cancel_transfer", { transferId });
  }
  getTransferHistory() {
    return this.call("get_transfer_history");
  }
  clearTransferHistory() {
    return this.call("clear_transfer_history");
  }
  getTransferFailure(transferId: string) {
    return this.call("get_transfer_failure", { transferId });
  }

  // Pairing, account and contacts.
  generatePin() {
    return this.call("generate_pin");
  }
  joinPin(pin: string) {
    return this.call("join_pin", { pin });
  }
  confirmPinSas(deviceId: string, matches: boolean) {
    return this.call("confirm_pin_sas", { deviceId, matches });
  }
  login(email: string, password: string) {
    return this.call("login", { email, password });
  }
  registerAccount(email: string, password: string) {
    return this.call("register_account", { email, password });
  }
  logout() {
    return this.call("logout");
  }
  authStatus() {
    return this.call("auth_status");
  }
  getMyDevices() {
    return this.call("get_my_devices");
  }
  removeMyDevice(deviceId: string) {
    return this.call("remove_my_device", { deviceId });
  }
  getContacts() {
    return this.call("get_contacts");
  }
  addContact(userId: string) {
    return this.call("add_contact", { userId });
  }
  removeContact(userId: string) {
    return this.call("remove_contact", { userId });
  }
  setContactTrust(userId: string, autoTrust: boolean) {
    return this.call("set_contact_trust", { userId, autoTrust });
  }
  searchContact(email: string) {
    return this.call("search_contact", { email });
  }
  async getPairedDevices(): Promise<PairedDevice[]> {
    const reply = await this.call("get_paired_devices");
    return Array.isArray(reply) ? reply.map(toPairedDevice) : [];
  }
  removePairing(deviceId: string) {
    return this.call("remove_pairing", { deviceId });
  }
  setPairingAutoAccept(deviceId: string, autoAccept: boolean) {
    return this.call("set_pairing_auto_accept", { deviceId, autoAccept });
  }
  setVisibility(mode: string) {
    return this.call("set_visibility", { mode });
  }

  // Settings, program and desktop integration.
  getSetting(key: string) {
    return this.call("get_setting", { key });
  }
  async setSetting(key: string, value: string) {
    const result = await this.call("set_setting", { key, value });
    if (LIVE_SETTINGS.has(key)) {
      // The setting is stored already; telling the other windows is best effort.
      await this.emit("live-setting-changed", { key, value }).catch(() => undefined);
    }
    return result;
  }
  sendDiagReport(note?: string) {
    return this.call("send_diag_report", { note });
  }
  getAutostart() {
    return this.call("get_autostart");
  }
  setAutostart(enabled: boolean) {
    return this.call("set_autostart", { enabled });
  }
  openPath(path: string) {
    return this.call("open_path", { path });
  }
  revealInFolder(path: string) {
    return this.call("reveal_in_folder", { path });
  }
  quitApp() {
    return this.call("quit_app");
  }
  fileManagerStatus() {
    return this.call("fm_integration_status");
  }
  installFileManagerEntry(kind: string) {
    return this.call("fm_integration_install", { kind, language: this.currentLanguage() });
  }
  relabelFileManagerEntry(language: string) {
    return this.call("fm_integration_relabel", { language });
  }
  removeFileManagerEntry(kind: string) {
    return this.call("fm_integration_remove", { kind });
  }
  installFileManagerPackage(kind: string) {
    return this.call("fm_integration_install_package", { kind });
  }
  getPopupPlacement() {
    return this.call("get_popup_placement");
  }
  setPopupPlacement(placement: unknown) {
    return this.call("set_popup_placement", { placement });
  }
  showTestPopup(senderName: string, text: string) {
    return this.call("show_test_popup", { senderName, text });
  }

  async pickFiles(): Promise<PickedFile[]> {
    try {
      const { openDialog } = await import("./dialog");
      const chosen = await openDialog(this.shell, {
        multiple: true,
        title: this.translate("dropzone.chooseFilesTitle"),
      });
      return pathList(chosen).map((path) => ({ name: lastSegment(path), size: 0, handle: path }));
    } catch (error) {
      console.warn("File picker failed:", error);
      return [];
    }
  }

  // Several folders; a chosen folder is sent like a file.
  async pickFolders(): Promise<string[]> {
    try {
      const { openDialog } = await import("./dialog");
      const chosen = await openDialog(this.shell, {
        multiple: true,
        directory: true,
        title: this.translate("dropzone.chooseFolderTitle"),
      });
      return pathList(chosen);
    } catch (error) {
      console.warn("File picker failed:", error);
      return [];
    }
  }

  // The service's save folder, or null when it is unset or cannot be read.
  private async saveDir(): Promise<string | null> {
    try {
      const value = await this.getSetting("save_dir");
      return typeof value === "string" && value !== "" ? value : null;
    } catch {
      return null;
    }
  }

  async pickSavePath(fileName: string, title = "Save as"): Promise<string | null> {
    const saveDir = await this.saveDir();
    const { saveDialog } = await import("./dialog");
    const chosen = await saveDialog(this.shell, {
      title,
      defaultPath: proposedSavePath(saveDir, fileName),
    });
    return typeof chosen === "string" ? chosen : null;
  }

  // Where an accepted offer goes: no path (the service's folder) unless ask_save_location
  // is exactly "true", then the path picked in the save dialog, or "cancelled".
  async acceptedSavePath(fileName: string, title?: string): Promise<string | null | "cancelled"> {
    let ask = false;
    try {
      ask = (await this.getSetting("ask_save_location")) === "true";
    } catch {
      ask = false;
    }
    if (!ask) return null;
    return (await this.pickSavePath(fileName, title)) ?? "cancelled";
  }

  // Opens where files are saved now, so the folder chosen last is one step away.
  async pickFolder(): Promise<string | null> {
    const saveDir = await this.saveDir();
    const { openDialog } = await import("./dialog");
    const chosen = await openDialog(this.shell, {
      directory: true,
      title: "Choose folder",
      ...(saveDir ? { defaultPath: saveDir } : {}),
    });
    return typeof chosen === "string" ? chosen : null;
  }

  async openExternal(url: string): Promise<void> {
    const { openWithSystem } = await import("./opener");
    await openWithSystem(this.shell, url);
  }

  fileSrc(path: string): string {
    return this.shell.fileSrc(path);
  }

  // The current window, through the window shell.
  windowCommand(command: string): Promise<unknown> {
    return this.call(`plugin:window|${command}`, { label: this.shell.label });
  }
  startDragging() {
    return this.windowCommand("start_dragging");
  }
  minimize() {
    return this.windowCommand("minimize");
  }
  async toggleMaximize() {
    const maximized = await this.windowCommand("is_maximized");
    return this.windowCommand(maximized === true ? "unmaximize" : "maximize");
  }
  close() {
    return this.windowCommand("close");
  }
  hide() {
    return this.windowCommand("hide");
  }
  setSize(width: number, height: number) {
    return this.call("plugin:window|set_size", { label: this.shell.label, width, height });
  }

  // Another window, by its label.
  private otherWindow(label: string, command: string): Promise<unknown> {
    return this.call(`plugin:window|${command}`, { label });
  }
  async focusMainWindow(): Promise<void> {
    await this.otherWindow("main", "unminimize");
    await this.otherWindow("main", "set_focus");
    await this.otherWindow("main", "show");
  }
  async showMainWindow(): Promise<void> {
    await this.otherWindow("main", "show");
    await this.otherWindow("main", "unminimize");
    await this.otherWindow("main", "set_focus");
  }

  popupPayload(id: string) {
    return this.call("popup_payload", { id });
  }
}
