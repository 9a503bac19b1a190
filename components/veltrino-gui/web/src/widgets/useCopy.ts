// Copies a text to the clipboard and says so for 2 s; a failed write shows nothing.
import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MS = 2_000;

export function useCopy(): { copied: boolean; copy: (text: string) => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback((text: string) => {
    navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (error) => console.warn("[clipboard] copy failed", error),
    );
  }, []);
  return { copied, copy };
}
