// One poller per view tree, refetching on every event that says the service changed.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { SnapshotPoller, type PollerState } from "./poller";
import type { UiSnapshot } from "./snapshot";

export const REFETCH_EVENTS = [
  "device-found",
  "device-lost",
  "incoming-transfer",
  "transfer-progress",
  "transfer-complete",
  "transfer-failed",
  "transfer-rejected",
  "transfer-auto-accepted",
  "suggest-contact",
  "incoming-text",
  "paste-history-changed",
  "pin-peer-joined",
  "pin-sas-ready",
  "pin-pairing-result",
  "bridge-status",
  "resync",
] as const;

const PollerContext = createContext<SnapshotPoller | null>(null);

export function SnapshotProvider({ pollMs, children }: { pollMs: number; children: ReactNode }) {
  const bridge = useBridge();
  const [poller] = useState(() => new SnapshotPoller(() => bridge.getSnapshot(), pollMs));

  useEffect(() => {
    poller.start();
    const removers = REFETCH_EVENTS.map((event) => bridge.on(event, () => poller.refetchNow()));
    const onVisible = () => {
      if (document.visibilityState === "visible") {
        poller.expire();
        poller.refetchNow();
      }
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      poller.stop();
      for (const remove of removers) remove();
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [bridge, poller]);

  return <PollerContext.Provider value={poller}>{children}</PollerContext.Provider>;
}

export function useSnapshotPoller(): SnapshotPoller {
  const poller = useContext(PollerContext);
  if (!poller) throw new Error("useSnapshot must be used within a <SnapshotProvider>");
  return poller;
}

export interface SnapshotView extends PollerState {
  retry: () => void;
  refetch: () => void;
  expire: () => void;
}

export function useSnapshot(): SnapshotView {
  const poller = useSnapshotPoller();
  const [state, setState] = useState<PollerState>(() => poller.getState());
  useEffect(() => {
    setState(poller.getState());
    return poller.subscribe(setState);
  }, [poller]);
  return {
    ...state,
    retry: () => poller.retry(),
    refetch: () => poller.refetchNow(),
    expire: () => poller.expire(),
  };
}

export interface Degraded {
  degraded: boolean;
  signalingDown: boolean;
  connecting: boolean;
}

export function degradedState(stage: PollerState["stage"], snapshot: UiSnapshot | undefined): Degraded {
  const forwarderDown =
    snapshot?.health.subsystems.some((s) => s.name === "signaling_forwarder" && s.state !== "healthy") ?? false;
  return {
    degraded: stage !== "live",
    signalingDown: forwarderDown || snapshot?.connectivity !== "online",
    connecting: snapshot?.connectivity === "connecting",
  };
}
