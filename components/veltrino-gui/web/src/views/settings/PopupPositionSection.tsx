// Where incoming popups open: five anchors on a small screen, two offsets, a test popup
// and Reset. Every change is shown at once and written one call at a time.
import { useEffect, useMemo, useState, type KeyboardEvent } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { SectionHeading, SettingsCard } from "./blocks";
import {
  ANCHORS,
  changeAnchor,
  DEFAULT_PLACEMENT,
  normalisePlacement,
  OFFSET_STEP,
  parseOffset,
  PlacementWriter,
  readPlacement,
  type Anchor,
  type PopupPlacement,
} from "./placement";

export function PopupPositionSection() {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [placement, setPlacement] = useState<PopupPlacement | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  // What is typed into an offset field while it is not (yet) a number, such as "-".
  const [draft, setDraft] = useState<{ axis: string; text: string } | null>(null);
  const writer = useMemo(
    () => new PlacementWriter((p) => bridge.setPopupPlacement(p), (ok) => setSaveFailed(!ok)),
    [bridge],
  );

  useEffect(() => {
    let live = true;
    bridge.getPopupPlacement().then(
      (answer) => live && setPlacement(readPlacement(answer)),
      () => live && setPlacement(DEFAULT_PLACEMENT),
    );
    return () => {
      live = false;
    };
  }, [bridge]);

  if (!placement) return null;

  const apply = (next: PopupPlacement) => {
    const shown = normalisePlacement(next);
    setPlacement(shown);
    writer.submit(shown);
  };

  const anchorKeys = (event: KeyboardEvent, anchor: Anchor) => {
    const index = ANCHORS.indexOf(anchor);
    let next = -1;
    if (event.key === "ArrowRight" || event.key === "ArrowDown") next = (index + 1) % ANCHORS.length;
    if (event.key === "ArrowLeft" || event.key === "ArrowUp") next = (index + ANCHORS.length - 1) % ANCHORS.length;
    if (next < 0) return;
    event.preventDefault();
    apply(changeAnchor(placement, ANCHORS[next]!));
    document.querySelector<HTMLButtonElement>(`.anchor-${ANCHORS[next]}`)?.focus();
  };

  const offsetRow = (axis: "offset_x" | "offset_y", nameKey: string) => {
    const axisName = t(nameKey);
    return (
      <div className="settings-row" data-axis={axis}>
        <span className="grow">{axisName}</span>
        <button
          type="button"
          className="button-secondary"
          aria-label={t("settings.popupPosition.decrease", { axis: axisName })}
          onClick={() => apply({ ...placement, [axis]: placement[axis] - OFFSET_STEP })}
        >
          −
        </button>
        <input
          className="text-field offset-field"
          type="text"
          inputMode="numeric"
          aria-label={axisName}
          value={draft?.axis === axis ? draft.text : String(placement[axis])}
          onChange={(event) => {
            const value = parseOffset(event.target.value);
            if (value === null) {
              setDraft({ axis, text: event.target.value });
              return;
            }
            setDraft(null);
            apply({ ...placement, [axis]: value });
          }}
          onBlur={() => setDraft(null)}
        />
        <span>px</span>
        <button
          type="button"
          className="button-secondary"
          aria-label={t("settings.popupPosition.increase", { axis: axisName })}
          onClick={() => apply({ ...placement, [axis]: placement[axis] + OFFSET_STEP })}
        >
          +
        </button>
      </div>
    );
  };

  return (
    <>
      <SectionHeading>{t("settings.popupPosition.header")}</SectionHeading>
      <SettingsCard>
        <p className="settings-note">{t("settings.popupPosition.description")}</p>
        <div className="screen-picture" role="radiogroup" aria-label={t("settings.popupPosition.header")}>
          {ANCHORS.map((anchor) => (
            <button
              key={anchor}
              type="button"
              role="radio"
              className={`anchor-button anchor-${anchor}`}
              aria-checked={placement.anchor === anchor}
              aria-label={t(`settings.popupPosition.anchor.${anchor}`)}
              tabIndex={placement.anchor === anchor ? 0 : -1}
              onClick={() => apply(changeAnchor(placement, anchor))}
              onKeyDown={(event) => anchorKeys(event, anchor)}
            />
          ))}
        </div>
        <span className="field-label" data-anchor-name>
          {t(`settings.popupPosition.anchor.${placement.anchor}`)}
        </span>
        {offsetRow("offset_x", "settings.popupPosition.horizontal")}
        {offsetRow("offset_y", "settings.popupPosition.vertical")}
        <p className="settings-note">
          {t(placement.anchor === "top_center" ? "settings.popupPosition.offsetHintCenter" : "settings.popupPosition.offsetHint")}
        </p>
        {saveFailed && <p className="inline-error">{t("settings.saveFailed")}</p>}
        <div className="field-row">
          <button
            type="button"
            className="button-secondary"
            onClick={() => {
              bridge.showTestPopup("Veltrino", t("settings.popupPosition.testText")).catch(() => undefined);
            }}
          >
            {t("settings.popupPosition.test")}
          </button>
          <button type="button" className="button-secondary" onClick={() => apply(DEFAULT_PLACEMENT)}>
            {t("settings.popupPosition.reset")}
          </button>
        </div>
      </SettingsCard>
    </>
  );
}
