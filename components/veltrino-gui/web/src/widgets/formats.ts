// Sizes, speeds, remaining times and file labels, shared by the devices tab, the popups
// and the history.

export const STAGED_TEXT_NAME = ".veltrino-clipboard";

const numberFormats = new Map<string, Intl.NumberFormat>();

function oneDecimal(value: number, language: string): string {
  let format = numberFormats.get(language);
  if (!format) {
    format = new Intl.NumberFormat(language, {
      minimumFractionDigits: 1,
      maximumFractionDigits: 1,
      useGrouping: false,
    });
    numberFormats.set(language, format);
  }
  return format.format(value);
}

function scaled(n: number, units: readonly [string, string, string, string], language: string): string {
  if (n < 1024) return `${Math.round(n)} ${units[0]}`;
  if (n < 1024 ** 2) return `${oneDecimal(n / 1024, language)} ${units[1]}`;
  if (n < 1024 ** 3) return `${oneDecimal(n / 1024 ** 2, language)} ${units[2]}`;
  return `${oneDecimal(n / 1024 ** 3, language)} ${units[3]}`;
}

export function formatBytes(n: number, language = "en"): string {
  return scaled(n, ["B", "KB", "MB", "GB"], language);
}

export function formatSpeed(bytesPerSecond: number, language = "en"): string {
  return scaled(bytesPerSecond, ["B/s", "KB/s", "MB/s", "GB/s"], language);
}

// Hours show whole minutes rounded up; 60 of them carry into the next hour.
export function formatEta(remainingBytes: number, speed: number): string {
  if (!(speed > 0)) return "";
  const s = Math.ceil(remainingBytes / speed);
  if (s < 2) return "< 1s";
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  let h = Math.floor(s / 3600);
  let m = Math.ceil((s % 3600) / 60);
  if (m === 60) {
    h += 1;
    m = 0;
  }
  return `${h}h ${m}m`;
}

const MARKS: [string, string][] = [
  ["🖼️", "jpg jpeg png gif webp svg bmp ico tiff tif heic heif avif"],
  ["🎬", "mp4 mov avi mkv webm flv wmv m4v 3gp"],
  ["🎵", "mp3 wav flac aac ogg m4a wma opus aiff"],
  ["📄", "pdf doc docx xls xlsx ppt pptx txt rtf csv odt ods odp pages numbers key"],
  ["📦", "zip rar 7z tar gz bz2 xz zst lz4 cab"],
  ["💻", "js ts jsx tsx py rs go java c cpp h hpp cs rb php swift kt html css scss json xml yaml yml toml sh bash sql md"],
  ["⚙️", "exe msi dmg app apk deb rpm appimage ipa"],
];

const MARK_OF = new Map<string, string>();
for (const [mark, extensions] of MARKS) for (const extension of extensions.split(" ")) MARK_OF.set(extension, mark);

export const FOLDER_MARK = "📁";
export const TEXT_MARK = "💬";

export function fileMark(name: string): string {
  if (name === STAGED_TEXT_NAME) return TEXT_MARK;
  const dot = name.lastIndexOf(".");
  if (dot < 0) return FOLDER_MARK;
  return MARK_OF.get(name.slice(dot + 1).toLowerCase()) ?? FOLDER_MARK;
}

export type Translate = (key: string, params?: Record<string, unknown>) => string;

export function fileLabel(name: string, count: number, t: Translate): { mark: string; label: string } {
  if (count > 1) return { mark: FOLDER_MARK, label: t("dropzone.filesCount", { count }) };
  return { mark: fileMark(name), label: name === STAGED_TEXT_NAME ? t("fileType.text") : name };
}
