// Rules of the history tab: what a row is, which rows a filter keeps, which day group a
// row lands in, which preview a saved file gets and how a waveform is cut into bars.
import { STAGED_TEXT_NAME } from "../../widgets/formats";
import type { Diagnosis } from "../../state/snapshot";

export interface HistoryRow {
  id: string;
  direction: string;
  peer_name: string;
  file_name: string;
  file_size: number;
  status: string;
  started_at: number;
  completed_at?: number | null;
  save_path?: string | null;
  text_content?: string | null;
  diagnosis_json?: string | null;
}

export type StatusClass = "done" | "failed" | "open";
export type HistoryFilter = "all" | "sent" | "received" | "failed";
export type DayGroup = "today" | "yesterday" | "earlier";

export const COLLAPSED_ROWS = 10;
export const DAY_MS = 86_400_000;

export function isTextItem(row: Pick<HistoryRow, "file_name">): boolean {
  return row.file_name === STAGED_TEXT_NAME;
}

export function statusClass(status: string): StatusClass {
  if (status === "completed") return "done";
  if (status === "failed" || status === "rejected" || status === "cancelled") return "failed";
  return "open";
}

export function rowTimeMs(row: Pick<HistoryRow, "started_at" | "completed_at">): number {
  return (typeof row.completed_at === "number" ? row.completed_at : row.started_at) * 1000;
}

export function rowDiagnosis(row: Pick<HistoryRow, "diagnosis_json">): Diagnosis | undefined {
  if (typeof row.diagnosis_json !== "string") return undefined;
  try {
    const parsed: unknown = JSON.parse(row.diagnosis_json);
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return undefined;
    return typeof (parsed as Diagnosis).title_key === "string" ? (parsed as Diagnosis) : undefined;
  } catch {
    return undefined;
  }
}

export function shownName(row: Pick<HistoryRow, "file_name">, textLabel: string): string {
  return isTextItem(row) ? textLabel : row.file_name;
}

export function filterRows(rows: HistoryRow[], filter: HistoryFilter, search: string, textLabel: string): HistoryRow[] {
  const kept = rows.filter((row) => {
    if (filter === "sent") return row.direction === "outgoing";
    if (filter === "received") return row.direction === "incoming";
    if (filter === "failed") return statusClass(row.status) === "failed";
    return true;
  });
  if (search === "") return kept;
  const wanted = search.toLowerCase();
  return kept.filter(
    (row) =>
      shownName(row, textLabel).toLowerCase().includes(wanted) || String(row.peer_name ?? "").toLowerCase().includes(wanted),
  );
}

function localMidnight(ms: number): number {
  const day = new Date(ms);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
}

// Days between local midnights, rounded, so a 23- or 25-hour day still counts as one.
export function dayGroup(rowMs: number, nowMs: number): DayGroup {
  const days = Math.round((localMidnight(nowMs) - localMidnight(rowMs)) / DAY_MS);
  if (days <= 0) return "today";
  return days === 1 ? "yesterday" : "earlier";
}

export function groupRows(rows: HistoryRow[], nowMs: number): { group: DayGroup; rows: HistoryRow[] }[] {
  const groups: Record<DayGroup, HistoryRow[]> = { today: [], yesterday: [], earlier: [] };
  for (const row of rows) groups[dayGroup(rowTimeMs(row), nowMs)].push(row);
  return (["today", "yesterday", "earlier"] as const)
    .filter((group) => groups[group].length > 0)
    .map((group) => ({ group, rows: groups[group] }));
}

export type PreviewKind = "image" | "video" | "pdf" | "audio" | "other";

const EXTENSIONS: Record<Exclude<PreviewKind, "other">, string[]> = {
  image: ["jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "ico", "tiff", "tif", "heic", "heif", "avif"],
  video: ["mp4", "mov", "avi", "mkv", "webm", "flv", "wmv", "m4v", "3gp"],
  pdf: ["pdf"],
  audio: ["mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus", "aiff"],
};

export function previewKind(fileName: string): PreviewKind {
  const dot = fileName.lastIndexOf(".");
  if (dot < 0) return "other";
  const extension = fileName.slice(dot + 1).toLowerCase();
  for (const [kind, list] of Object.entries(EXTENSIONS)) {
    if (list.includes(extension)) return kind as PreviewKind;
  }
  return "other";
}

// Decoding a long recording whole would take gigabytes of samples; above this size an
// audio row gets no waveform.
export const WAVEFORM_MAX_BYTES = 16 * 1024 * 1024;

export const WAVEFORM_BARS = 96;
export const WAVEFORM_HEIGHT = 64;

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Bars in canvas units of a canvas `width` wide and `height` high (both already times
// the pixel ratio): 96 equal slices, the remainder ignored.
export function waveformBars(samples: ArrayLike<number>, width: number, height = WAVEFORM_HEIGHT): Bar[] {
  const slice = Math.floor(samples.length / WAVEFORM_BARS);
  const slot = width / WAVEFORM_BARS;
  const gap = Math.max(1, Math.floor(slot / 4));
  const bars: Bar[] = [];
  for (let bar = 0; bar < WAVEFORM_BARS; bar += 1) {
    let peak = 0;
    for (let i = bar * slice; i < (bar + 1) * slice; i += 1) peak = Math.max(peak, Math.abs(samples[i]!));
    const barHeight = Math.max(2, peak * height);
    bars.push({ x: bar * slot + gap / 2, y: (height - barHeight) / 2, width: slot - gap, height: barHeight });
  }
  return bars;
}
