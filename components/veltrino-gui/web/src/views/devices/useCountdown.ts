// The incoming cards' countdown: 30 s, or the setting transfer_timeout read once when
// the card starts; `onEnd` runs at the tick that reaches 0.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { DEFAULT_TIMEOUT_S, transferTimeout } from "./offers";

export function useCountdown(onEnd: () => void): { total: number; remaining: number } {
  const bridge = useBridge();
  const [clock, setClock] = useState({ total: DEFAULT_TIMEOUT_S, remaining: DEFAULT_TIMEOUT_S });
  const end = useRef(onEnd);
  end.current = onEnd;

  useEffect(() => {
    let current = true;
    bridge.getSetting("transfer_timeout").then(
      (value) => {
        const seconds = transferTimeout(value);
        if (current && seconds !== DEFAULT_TIMEOUT_S) setClock({ total: seconds, remaining: seconds });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [bridge]);

  const remainingNow = useRef(clock.remaining);
  remainingNow.current = clock.remaining;
  useEffect(() => {
    const timer = setInterval(() => {
      const left = remainingNow.current;
      if (left <= 0) return;
      if (left <= 1) {
        remainingNow.current = 0;
        setClock((c) => ({ ...c, remaining: 0 }));
        end.current();
      } else {
        remainingNow.current = left - 1;
        setClock((c) => ({ ...c, remaining: left - 1 }));
      }
    }, 1_000);
    return () => clearInterval(timer);
  }, []);
  return clock;
}
