// Whether the devices tab's sounds play: the setting play_sound, read once and kept
// until it changes. A failed read counts as on.
export type SettingReader = (key: string) => Promise<unknown>;

export class SoundSwitch {
  private reader: SettingReader | undefined;
  private kept: Promise<boolean> | undefined;

  setReader(reader: SettingReader): void {
    this.reader = reader;
    this.drop();
  }

  drop(): void {
    this.kept = undefined;
  }

  enabled(): Promise<boolean> {
    if (!this.kept) {
      const reader = this.reader;
      this.kept = reader
        ? reader("play_sound").then(
            (value) => value !== "false",
            () => true,
          )
        : Promise.resolve(true);
    }
    return this.kept;
  }
}

export const soundSwitch = new SoundSwitch();
