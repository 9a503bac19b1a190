// Another device offers files: Accept, Decline, a swipe, or the countdown's decline.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { DeviceAvatar } from "../../components/DeviceAvatar";
import { fileLabel, formatBytes } from "../../widgets/formats";
import { playSound } from "../../widgets/sounds";
import { swipeOffset, swipeOutcome } from "./offers";
import type { Offer } from "./transfers";
import { useCountdown } from "./useCountdown";

export function IncomingOfferCard({
  transferId,
  offer,
  onResponded,
  onError,
}: {
  transferId: string;
  offer: Offer;
  onResponded: () => void;
  onError: (message: string) => void;
}) {
  const bridge = useBridge();
  const { t, language } = useTranslation();
  // "busy" while an answer runs, "done" once one succeeded.
  const answer = useRef<"idle" | "busy" | "done">("idle");
  const [shift, setShift] = useState(0);
  const [returning, setReturning] = useState(false);
  const swipe = useRef<{ x: number; pointer: number } | undefined>(undefined);
  const card = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void playSound("incoming");
  }, []);

  const decline = () => {
    if (answer.current !== "idle") return;
    answer.current = "busy";
    bridge.rejectTransfer(transferId).then(
      () => {
        answer.current = "done";
        onResponded();
      },
      (error) => {
        console.warn("Reject failed:", error);
        answer.current = "idle";
        onError(t("incoming.declineFailed"));
      },
    );
  };

  const accept = async () => {
    if (answer.current !== "idle") return;
    answer.current = "busy";
    try {
      const savePath = await bridge.acceptedSavePath(offer.file_name);
      if (savePath === "cancelled") {
        answer.current = "idle";
        return;
      }
      await bridge.acceptTransfer(transferId, savePath);
      answer.current = "done";
      onResponded();
    } catch (error) {
      console.warn("Accept failed:", error);
      answer.current = "idle";
      onError(t("incoming.acceptFailed"));
    }
  };

  const { total, remaining } = useCountdown(decline);
  const { mark, label } = fileLabel(offer.file_name, offer.file_count, t);

  return (
    <div
      ref={card}
      className={`incoming-card offer-card${returning ? " swipe-return" : ""}`}
      data-transfer-id={transferId}
      style={{ transform: `translateX(${shift}px)` }}
      onPointerDown={(event) => {
        if ((event.target as HTMLElement).closest("button")) return;
        swipe.current = { x: event.clientX, pointer: event.pointerId };
        setReturning(false);
        event.currentTarget.setPointerCapture?.(event.pointerId);
      }}
      onPointerMove={(event) => {
        if (swipe.current?.pointer !== event.pointerId) return;
        setShift(swipeOffset(event.clientX - swipe.current.x));
      }}
      onPointerUp={(event) => {
        const start = swipe.current;
        if (start?.pointer !== event.pointerId) return;
        swipe.current = undefined;
        const outcome = swipeOutcome(event.clientX - start.x, card.current?.offsetWidth);
        setReturning(true);
        setShift(0);
        if (outcome === "accept") void accept();
        else if (outcome === "decline") decline();
      }}
      onPointerCancel={() => {
        swipe.current = undefined;
        setReturning(true);
        setShift(0);
      }}
    >
      <div className="incoming-main">
        <DeviceAvatar seed={offer.sender_device_id} size={44} />
        <div className="incoming-text">
          <p className="incoming-title">{t("incoming.wantsToSend", { name: offer.sender_name })}</p>
          <p className="incoming-file">
            <span className="file-mark">{mark}</span> {label}
            {offer.file_size > 0 ? ` (${formatBytes(offer.file_size, language)})` : ""}
          </p>
        </div>
      </div>
      <div className="incoming-buttons">
        <button type="button" className="button-secondary" onClick={decline}>
          {t("common.decline")}
        </button>
        <button type="button" className="button-primary" onClick={() => void accept()}>
          {t("common.accept")}
        </button>
      </div>
      <div className="countdown-bar countdown-bottom" data-remaining={remaining} style={{ width: `${(remaining / total) * 100}%` }} />
    </div>
  );
}
