// The spotlight tour of the devices tab, shown once after the first-run flow.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "../../i18n/store";
import { BubbleIcon, UploadCloudIcon } from "../../components/icons";
import { useModalFocus } from "../../widgets/useModalFocus";
import { BUBBLE_WIDTH, tourPlacement, type Box } from "./placement";
import "./onboarding.css";

export function PlaneIcon({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M22 2L11 13M22 2l-7 20-4-9-9-4z" />
    </svg>
  );
}

export const TOUR_STEPS: { target: string; icon: () => ReactNode; key: string }[] = [
  { target: "device-list", icon: () => <PlaneIcon size={22} />, key: "onboarding.tutorialTapDevice" },
  { target: "drop-zone", icon: () => <UploadCloudIcon size={22} />, key: "onboarding.tutorialDragFiles" },
  { target: "device-card", icon: () => <BubbleIcon size={22} />, key: "onboarding.tutorialRightClickText" },
];

const FIND_DELAY_MS = 100;
const FADE_MS = 200;

function targetBox(mark: string): Box | null {
  const element = Array.from(document.querySelectorAll<HTMLElement>(`[data-tutorial="${mark}"]`)).find(
    (candidate) => candidate.getClientRects().length > 0,
  );
  if (!element) return null;
  const rect = element.getBoundingClientRect();
  return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };
}

export function TutorialOverlay({ onDone }: { onDone: () => void }) {
  const { t } = useTranslation();
  const [index, setIndex] = useState(0);
  const [target, setTarget] = useState<Box | null>(null);
  const [size, setSize] = useState({ width: window.innerWidth, height: window.innerHeight });
  const [fading, setFading] = useState(false);
  const ended = useRef(false);
  const bubble = useRef<HTMLDivElement>(null);

  const end = useCallback(() => {
    if (ended.current) return;
    ended.current = true;
    onDone();
  }, [onDone]);
  useModalFocus(bubble, end);

  useEffect(() => {
    const mark = TOUR_STEPS[index]!.target;
    const find = () => {
      setSize({ width: window.innerWidth, height: window.innerHeight });
      setTarget(targetBox(mark));
    };
    const timer = setTimeout(find, FIND_DELAY_MS);
    window.addEventListener("resize", find);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", find);
    };
  }, [index]);

  useEffect(() => {
    if (!fading) return;
    const timer = setTimeout(() => {
      setFading(false);
      if (index + 1 >= TOUR_STEPS.length) end();
      else setIndex(index + 1);
    }, FADE_MS);
    return () => clearTimeout(timer);
  }, [fading, index, end]);

  const placement = tourPlacement(target, size);
  const last = index === TOUR_STEPS.length - 1;
  const step = TOUR_STEPS[index]!;
  const position: React.CSSProperties =
    placement.bubble.mode === "below"
      ? { left: placement.bubble.left, top: placement.bubble.top }
      : placement.bubble.mode === "above"
        ? { left: placement.bubble.left, bottom: size.height - placement.bubble.bottom }
        : { left: "50%", top: "50%", transform: "translate(-50%, -50%)" };

  return (
    <div className="tour" data-view="tutorial" data-step={step.target} data-placement={placement.bubble.mode}>
      {placement.spotlight ? (
        <div
          className="tour-spotlight"
          style={{
            left: placement.spotlight.left,
            top: placement.spotlight.top,
            width: placement.spotlight.width,
            height: placement.spotlight.height,
          }}
        />
      ) : (
        <div className="tour-dim" />
      )}
      <div
        ref={bubble}
        className={`tour-bubble${fading ? " tour-fading" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={t(step.key)}
        style={{ width: BUBBLE_WIDTH, ...position }}
      >
        <div className="tour-icon">{step.icon()}</div>
        <p className="tour-message">{t(step.key)}</p>
        <div className="dots">
          {TOUR_STEPS.map((_, i) => (
            <span key={i} className={`dot${i === index ? " dot-current" : i < index ? " dot-done" : ""}`} />
          ))}
        </div>
        <div className="tour-buttons">
          <button type="button" className="text-button" onClick={end}>
            {t("common.skip")}
          </button>
          <button type="button" className="button-primary" disabled={fading} onClick={() => setFading(true)}>
            {t(last ? "common.done" : "common.next")}
          </button>
        </div>
      </div>
    </div>
  );
}
