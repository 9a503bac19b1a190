// The devices tab: the device cards, incoming offers and texts, the transfer cards,
// the drop zone with its queue, and the dialogs. The main window runs it as the
// primary instance, the tray popover as a secondary one.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { lastSegment } from "../../bridge/files";
import { currentLanguage, t as translateNow, useTranslation } from "../../i18n/store";
import { withPeerName } from "../../i18n/language";
import { degradedState, useSnapshot } from "../../state/SnapshotProvider";
import type { Diagnosis } from "../../state/snapshot";
import type { ShowToast } from "../../state/toasts";
import { LinkIcon } from "../../components/icons";
import { playSound } from "../../widgets/sounds";
import { runDiagnosisAction } from "../../diagnosis/actions";
import { BusyDeviceTracker } from "./busy";
import { CancelTransferDialog } from "./CancelTransferDialog";
import { DeviceList } from "./DeviceList";
import { readFrequency, recordSend, toDevice, writeFrequency, type SendFrequency } from "./devices";
import { DropZone } from "./DropZone";
import { IncomingOfferCard } from "./IncomingOfferCard";
import { IncomingTextCard } from "./IncomingTextCard";
import { PinPairDialog } from "./PinPairDialog";
import { pathsOf, queuedFiles, ShareBatches, type QueuedFile } from "./queue";
import { SendTextDialog } from "./SendTextDialog";
import { TransferCard } from "./TransferCard";
import { activeEntries, offersToShow, TransferListModel } from "./transferList";
import { runningSendTo, stateName, toPendingOffer, toProgress, type TransferProgress } from "./transfers";
import { useScannedLong } from "./useScannedLong";

type Json = Record<string, unknown>;
const object = (value: unknown): Json => (value !== null && typeof value === "object" ? (value as Json) : {});

function storage(): Storage | undefined {
  try {
    return localStorage;
  } catch {
    return undefined;
  }
}

// Where typing goes to a field, the tab's keys and paste stay out of the way.
function inTextField(element: Element | null, withSelect: boolean): boolean {
  if (!element) return false;
  const tag = element.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || (withSelect && tag === "SELECT")) return true;
  return (element as HTMLElement).isContentEditable === true;
}

// The device card under a position of the shell's drag events, in physical pixels.
function deviceAt(position: unknown): string | undefined {
  const point = object(position);
  const ratio = window.devicePixelRatio || 1;
  const x = Number(point.x) / ratio;
  const y = Number(point.y) / ratio;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return undefined;
  const element = document.elementFromPoint(x, y);
  return element?.closest<HTMLElement>("[data-device-id]")?.dataset.deviceId ?? undefined;
}

export interface DevicesTabProps {
  showToast: ShowToast;
  onGoToSettings: () => void;
  primary: boolean;
  onFilesHandedOver?: () => void;
}

export function DevicesTab({ showToast, onGoToSettings, primary, onFilesHandedOver }: DevicesTabProps) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const { snapshot, stage, expired, refetch } = useSnapshot();
  const hasScannedLong = useScannedLong();

  const [files, setFiles] = useState<QueuedFile[]>([]);
  const [queuedText, setQueuedText] = useState<string | undefined>(undefined);
  const [sentTo, setSentTo] = useState<string[]>([]);
  const [selectedId, setSelectedId] = useState<string | undefined>(undefined);
  const [pinOpen, setPinOpen] = useState(false);
  const [textTarget, setTextTarget] = useState<string | undefined>(undefined);
  const [cancelTarget, setCancelTarget] = useState<string | undefined>(undefined);
  const [dragging, setDragging] = useState(false);
  const [hoveredId, setHoveredId] = useState<string | undefined>(undefined);
  const [frequency, setFrequency] = useState<SendFrequency>(() => readFrequency(storage()));
  const [received, setReceived] = useState<{ sender_name: string; text: string } | undefined>(undefined);
  const [, setBusyVersion] = useState(0);

  const tracker = useRef(new BusyDeviceTracker()).current;
  const model = useMemo(() => new TransferListModel(primary, (sound) => void playSound(sound)), [primary]);
  const lists = useSyncExternalStore(
    useCallback((listener) => model.subscribe(listener), [model]),
    () => model.state,
  );
  useEffect(() => () => model.stop(), [model]);

  const devices = useMemo(() => (snapshot?.devices ?? []).map(toDevice), [snapshot]);
  const transfers = useMemo(() => (snapshot?.transfers ?? []).map(toProgress), [snapshot]);

  useEffect(() => {
    if (!snapshot) return;
    tracker.observe({ seq: snapshot.seq, transfers });
    model.dispatch({ type: "snapshot", transfers, offers: snapshot.pending_transfers.map(toPendingOffer) });
    setBusyVersion((n) => n + 1);
  }, [snapshot, transfers, tracker, model]);

  // Read through refs by the event handlers, which are set up once.
  const latest = useRef({ devices, transfers, files, dialogOpen: false });
  const dialogOpen = pinOpen || textTarget !== undefined || cancelTarget !== undefined;
  latest.current = { devices, transfers, files, dialogOpen };

  const busy = tracker.busy();
  const cancellable = tracker.cancellable();
  const busyNow = useRef(busy);
  busyNow.current = busy;

  const nameOf = useCallback(
    (deviceId: string) =>
      latest.current.devices.find((device) => device.id === deviceId)?.display_name || translateNow("device.fallbackName"),
    [],
  );

  const beginSend = useCallback(
    (deviceId: string) => {
      tracker.begin(deviceId);
      setBusyVersion((n) => n + 1);
      setFrequency((map) => {
        const next = recordSend(map, deviceId, Date.now());
        writeFrequency(storage(), next);
        return next;
      });
    },
    [tracker],
  );

  const settle = useCallback(
    (deviceId: string, ok: boolean) => {
      if (ok) tracker.arm(deviceId);
      else tracker.abandon(deviceId);
      setBusyVersion((n) => n + 1);
    },
    [tracker],
  );

  const sendFiles = useCallback(
    async (paths: string[], deviceId: string): Promise<boolean> => {
      if (paths.length === 0) return false;
      const name = nameOf(deviceId);
      beginSend(deviceId);
      showToast(
        paths.length > 1
          ? translateNow("app.sendingFilesTo", { count: paths.length, name })
          : translateNow("app.sendingFileTo", { file: lastSegment(paths[0]!), name }),
        { type: "info" },
      );
      try {
        await bridge.sendFiles(paths, deviceId);
      } catch (error) {
        console.warn("[send] send_files failed", error);
        settle(deviceId, false);
        showToast(translateNow("error.unknown.title"), { type: "error" });
        void playSound("error");
        return false;
      }
      settle(deviceId, true);
      refetch();
      setSelectedId(undefined);
      void playSound("send");
      return true;
    },
    [bridge, beginSend, settle, nameOf, showToast, refetch],
  );

  const sendText = useCallback(
    async (text: string, deviceId: string): Promise<void> => {
      const name = nameOf(deviceId);
      beginSend(deviceId);
      try {
        await bridge.sendText(text, deviceId);
      } catch (error) {
        console.warn("[send] send_text failed", error);
        settle(deviceId, false);
        showToast(translateNow("error.unknown.title"), { type: "error" });
        throw error;
      }
      settle(deviceId, true);
      refetch();
      setTextTarget(undefined);
      showToast(translateNow("app.sendingTextTo", { name }), { type: "info" });
    },
    [bridge, beginSend, settle, nameOf, showToast, refetch],
  );

  const addSentTo = (deviceId: string) => setSentTo((list) => (list.includes(deviceId) ? list : [...list, deviceId]));

  const onDeviceClick = (deviceId: string) => {
    if (busy.has(deviceId)) {
      const running = runningSendTo(transfers, deviceId);
      if (running) setCancelTarget(running.transfer_id);
      return;
    }
    setSelectedId(deviceId);
    if (queuedText !== undefined) {
      sendText(queuedText, deviceId).then(
        () => addSentTo(deviceId),
        () => undefined,
      );
    } else if (files.length > 0) {
      void sendFiles(
        files.map((file) => file.path),
        deviceId,
      ).then((ok) => ok && addSentTo(deviceId));
    } else {
      void bridge.pickFiles().then(async (picked) => {
        if (picked.length === 0) return;
        if (await sendFiles(picked.map((file) => file.handle), deviceId)) addSentTo(deviceId);
      });
    }
  };

  const replaceQueue = (paths: string[]) => {
    if (paths.length === 0) return;
    setFiles(queuedFiles(paths));
    setSentTo([]);
  };

  // Files dragged from the desktop, through the shell's drag events for this window.
  useEffect(() => {
    const removers = [
      bridge.on("drag-enter", (raw) => {
        setDragging(true);
        setHoveredId(deviceAt(object(raw).position));
      }),
      bridge.on("drag-over", (raw) => setHoveredId(deviceAt(object(raw).position))),
      bridge.on("drag-leave", () => {
        setDragging(false);
        setHoveredId(undefined);
      }),
      bridge.on("drag-drop", (raw) => {
        setDragging(false);
        const target = deviceAt(object(raw).position);
        setHoveredId(undefined);
        const paths = pathsOf(raw);
        if (paths.length === 0) return;
        if (target && !busyNow.current.has(target)) void sendFiles(paths, target);
        else {
          setFiles(queuedFiles(paths));
          setSentTo([]);
        }
      }),
    ];
    return () => {
      for (const remove of removers) remove();
    };
  }, [bridge, sendFiles]);

  // Files handed over by the file manager: the listener first, then the paths that
  // arrived before the page did.
  const handedOver = useRef(onFilesHandedOver);
  handedOver.current = onFilesHandedOver;
  useEffect(() => {
    if (!primary) return;
    const batches = new ShareBatches();
    let current = true;
    const take = (payload: unknown) => {
      if (!current) return;
      const paths = pathsOf(payload);
      const now = Date.now();
      if (paths.length === 0) return;
      setFiles((queue) => batches.take(queue, paths, now) ?? queue);
      setSentTo([]);
      handedOver.current?.();
    };
    const remove = bridge.on("share-files", take, () => {
      bridge.invoke("take_pending_send_files").then(take, () => undefined);
    });
    return () => {
      current = false;
      remove();
    };
  }, [bridge, primary]);

  // Transfer events for the cards, and a received text.
  useEffect(() => {
    const removers = [
      bridge.on("incoming-transfer", () => model.dispatch({ type: "incoming-transfer" })),
      bridge.on("transfer-progress", (raw) =>
        model.dispatch({ type: "transfer-progress", transferId: String(object(raw).transfer_id ?? "") }),
      ),
      bridge.on("transfer-complete", (raw) => {
        const payload = object(raw);
        const path = typeof payload.path === "string" ? payload.path : undefined;
        model.dispatch(
          path === undefined
            ? { type: "transfer-complete", transferId: String(payload.transfer_id ?? "") }
            : { type: "transfer-complete", transferId: String(payload.transfer_id ?? ""), path },
        );
      }),
      bridge.on("transfer-failed", (raw) => {
        const payload = object(raw);
        const diagnosis = payload.diagnosis as Diagnosis | undefined;
        const title = diagnosis?.title_key
          ? translateNow(diagnosis.title_key, withPeerName(diagnosis.params, currentLanguage()))
          : translateNow("transfer.state.failed");
        model.dispatch({
          type: "transfer-failed",
          transferId: String(payload.transfer_id ?? ""),
          title,
          ...(diagnosis ? { diagnosis } : {}),
          record: payload.record,
        });
      }),
      bridge.on("incoming-text", (raw) => {
        const payload = object(raw);
        setReceived({ sender_name: String(payload.sender_name ?? ""), text: String(payload.text ?? "") });
      }),
    ];
    return () => {
      for (const remove of removers) remove();
    };
  }, [bridge, model]);

  // Keys and paste outside text fields.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (inTextField(document.activeElement, true)) return;
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "n") {
        event.preventDefault();
        if (latest.current.dialogOpen) return;
        void bridge.pickFiles().then((picked) => {
          if (picked.length === 0) return;
          setFiles((queue) => [...queue, ...queuedFiles(picked.map((file) => file.handle))]);
          setSentTo([]);
        });
      } else if (event.key === "Escape") {
        if (latest.current.dialogOpen) return;
        setFiles([]);
        setQueuedText(undefined);
        setSentTo([]);
      }
    };
    const onPaste = (event: ClipboardEvent) => {
      if (inTextField(document.activeElement, false)) return;
      const text = (event.clipboardData?.getData("text/plain") ?? "").trim();
      if (text === "") return;
      event.preventDefault();
      setQueuedText(text);
      setSentTo([]);
    };
    window.addEventListener("keydown", onKey);
    document.addEventListener("paste", onPaste);
    return () => {
      window.removeEventListener("keydown", onKey);
      document.removeEventListener("paste", onPaste);
    };
  }, [bridge]);

  const { degraded, signalingDown } = degradedState(stage, snapshot);
  const offers = offersToShow(lists);
  const active = activeEntries(lists);
  const transferActive = active.some((entry) => stateName(entry.progress.state) === "Transferring");

  const activeCard = (entry: { id: string; progress: TransferProgress; path?: string }) => {
    const path =
      entry.path ?? (lists.lastCompletion?.transfer_id === entry.id ? lists.lastCompletion.path : undefined);
    const terminal = ["Completed", "Failed", "Rejected", "Cancelled"].includes(stateName(entry.progress.state));
    return (
      <TransferCard
        key={entry.id}
        progress={entry.progress}
        savePath={path}
        onCancel={() => setCancelTarget(entry.id)}
        onDismiss={terminal ? () => model.dispatch({ type: "dismiss-active", transferId: entry.id }) : undefined}
      />
    );
  };

  return (
    <section className="tab-body devices-tab" data-view="devices">
      <div className="devices-scroll">
        <DeviceList
          devices={devices}
          unavailable={degraded && expired}
          signalingDown={signalingDown}
          selectedId={selectedId}
          busy={busy}
          cancellable={cancellable}
          fileQueued={files.length > 0}
          dragging={dragging}
          hoveredId={hoveredId}
          frequency={frequency}
          hasScannedLong={hasScannedLong}
          onDeviceClick={onDeviceClick}
          onSendText={setTextTarget}
          onPair={() => setPinOpen(true)}
        />
        {offers.map((pending) => (
          <IncomingOfferCard
            key={pending.transfer_id}
            transferId={pending.transfer_id}
            offer={pending.offer}
            onResponded={() => model.dispatch({ type: "clear-offer", transferId: pending.transfer_id })}
            onError={(message) => showToast(message, { type: "error" })}
          />
        ))}
        {received && (
          <IncomingTextCard senderName={received.sender_name} text={received.text} onDismiss={() => setReceived(undefined)} />
        )}
        {active.map(activeCard)}
        {lists.failed.map((entry) => (
          <TransferCard
            key={`failed-${entry.id}`}
            progress={entry.progress}
            diagnosis={entry.diagnosis}
            record={entry.record}
            onDiagnosisAction={(action) =>
              void runDiagnosisAction(action, { bridge, t: translateNow, goToSettings: onGoToSettings, showToast })
            }
            onDismiss={() => model.dispatch({ type: "dismiss-failed", transferId: entry.id })}
          />
        ))}
        {lists.recent.map((entry) => (
          <TransferCard
            key={`recent-${entry.id}`}
            progress={entry.progress}
            savePath={entry.path}
            onDismiss={() => model.dispatch({ type: "dismiss-recent", transferId: entry.id })}
          />
        ))}
      </div>
      <DropZone
        dragging={dragging}
        queuedText={queuedText}
        files={files}
        sentTo={sentTo.length}
        transferActive={transferActive}
        onClearText={() => {
          setQueuedText(undefined);
          setSentTo([]);
        }}
        onClearFiles={() => {
          setFiles([]);
          setSentTo([]);
        }}
        onBrowseFiles={() => {
          void bridge.pickFiles().then((picked) => replaceQueue(picked.map((file) => file.handle)));
        }}
        onBrowseFolder={() => {
          void bridge.pickFolders().then(replaceQueue);
        }}
      />
      <button type="button" className="pair-button" onClick={() => setPinOpen(true)}>
        <LinkIcon size={14} />
        {t("device.pairWithPin")}
      </button>
      {pinOpen && <PinPairDialog pendingSas={snapshot?.pending_sas ?? []} onClose={() => setPinOpen(false)} />}
      {textTarget !== undefined && (
        <SendTextDialog
          deviceName={nameOf(textTarget)}
          onSend={(text) => sendText(text, textTarget)}
          onClose={() => setTextTarget(undefined)}
        />
      )}
      {cancelTarget !== undefined && (
        <CancelTransferDialog
          onKeep={() => setCancelTarget(undefined)}
          onConfirm={() => {
            const id = cancelTarget;
            setCancelTarget(undefined);
            bridge.cancelTransfer(id).catch((error) => console.warn("[send] cancel_transfer failed", error));
          }}
        />
      )}
    </section>
  );
}
