// A countdown that ticks once a second while `running`, skips ticks while `held`, and
// calls `onEnd` at the tick that reaches 0.
import { useCallback, useEffect, useRef, useState } from "react";
import { startCountdown, tick, TICK_MS, type Countdown } from "./popup";

export function useTicker(
  initial: number,
  running: boolean,
  held: boolean,
  onEnd: () => void,
): { countdown: Countdown; restart: (seconds: number) => void } {
  const [countdown, setCountdown] = useState(() => startCountdown(initial));
  const now = useRef(countdown);
  const heldNow = useRef(held);
  heldNow.current = held;
  const end = useRef(onEnd);
  end.current = onEnd;

  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      const { next, ended } = tick(now.current, heldNow.current);
      if (next === now.current) return;
      now.current = next;
      setCountdown(next);
      if (ended) end.current();
    }, TICK_MS);
    return () => clearInterval(timer);
  }, [running]);

  const restart = useCallback((seconds: number) => {
    now.current = startCountdown(seconds);
    setCountdown(now.current);
  }, []);
  return { countdown, restart };
}
