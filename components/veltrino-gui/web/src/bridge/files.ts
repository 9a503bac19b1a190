// Names and paths the bridge hands to dialogs.

// The last path component, split at "/" and "\".
export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

// A peer's file name reduced to one name inside the folder: only its last segment, and
// "File" for a name that would leave or be the folder itself.
export function safeFileName(name: string): string {
  const last = lastSegment(name);
  return last === "" || last === "." || last === ".." ? "File" : last;
}

export function proposedSavePath(saveDir: string | null, fileName: string): string {
  const name = safeFileName(fileName);
  return saveDir ? `${saveDir}/${name}` : name;
}
