import { useEffect, useState } from "react";

export const SCAN_LONG_MS = 10_000;

// False when the tab starts and true 10 s later, whatever the devices do meanwhile.
export function useScannedLong(): boolean {
  const [long, setLong] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setLong(true), SCAN_LONG_MS);
    return () => clearTimeout(timer);
  }, []);
  return long;
}
