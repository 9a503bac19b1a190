// The popover's way to the settings: each step only after the one before succeeded.
export interface HandOverSteps {
  showMainWindow: () => Promise<unknown>;
  emitShowSettings: () => Promise<unknown>;
  hidePopover: () => Promise<unknown>;
}

export async function handOverToSettings(steps: HandOverSteps): Promise<void> {
  try {
    await steps.showMainWindow();
    await steps.emitShowSettings();
    await steps.hidePopover();
  } catch (error) {
    console.warn("[tray] settings hand-over failed", error);
  }
}

export async function openFullApp(steps: Pick<HandOverSteps, "showMainWindow" | "hidePopover">): Promise<void> {
  try {
    await steps.showMainWindow();
    await steps.hidePopover();
  } catch (error) {
    console.warn("[tray] open full app failed", error);
  }
}
