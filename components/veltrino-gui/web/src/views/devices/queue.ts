// The devices tab's queue of files, and the batches the file manager hands over.
import { lastSegment } from "../../bridge/files";

export interface QueuedFile {
  name: string;
  size: number;
  path: string;
}

export function queuedFiles(paths: string[]): QueuedFile[] {
  return paths.map((path) => ({ name: lastSegment(path), size: 0, path }));
}

export const SHARE_MERGE_MS = 2_000;

// Batches that arrive within 2 s of the previous one join the queue (without paths it
// already holds); a later batch replaces it.
export class ShareBatches {
  private lastArrival: number | undefined;

  take(queue: QueuedFile[], paths: string[], now: number): QueuedFile[] | undefined {
    if (paths.length === 0) return undefined;
    const merge = this.lastArrival !== undefined && now - this.lastArrival <= SHARE_MERGE_MS;
    this.lastArrival = now;
    const batch = queuedFiles(paths);
    if (!merge) return batch;
    const held = new Set(queue.map((file) => file.path));
    const added: QueuedFile[] = [];
    for (const file of batch) {
      if (held.has(file.path)) continue;
      held.add(file.path);
      added.push(file);
    }
    return [...queue, ...added];
  }
}

export function pathsOf(payload: unknown): string[] {
  const paths = Array.isArray(payload)
    ? payload
    : payload !== null && typeof payload === "object"
      ? (payload as { paths?: unknown }).paths
      : undefined;
  return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string") : [];
}
