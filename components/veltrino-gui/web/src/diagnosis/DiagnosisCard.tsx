// The explanation of a failed transfer: title, body, advisories, action buttons and an
// expandable panel with the technical record behind it.
import { useEffect, useRef, useState } from "react";
import { useBridge } from "../bridge/BridgeProvider";
import { useTranslation } from "../i18n/store";
import type { Diagnosis } from "../state/snapshot";
import { CheckIcon, InfoIcon } from "../components/icons";
import { actionLabelKey, cardActions, chainLines, journalLines, parseRecord, type DiagnosisAction } from "./diagnosis";
import "./diagnosis.css";

export type DiagnosisActionHandler = (action: DiagnosisAction) => void;

const COPIED_MS = 1_500;

export function DiagnosisCard({
  diagnosis,
  record: given,
  transferId,
  onAction,
}: {
  diagnosis: Diagnosis;
  record?: unknown;
  transferId?: string;
  onAction?: DiagnosisActionHandler;
}) {
  const bridge = useBridge();
  const { t, peer } = useTranslation();
  const params = peer(diagnosis.params);
  const { advisories, buttons } = cardActions(diagnosis.actions);
  const [expanded, setExpanded] = useState(false);
  const [loaded, setLoaded] = useState<Record<string, unknown> | undefined>(undefined);
  const [copied, setCopied] = useState(false);
  const loadStarted = useRef(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  const record = (given !== null && typeof given === "object" ? (given as Record<string, unknown>) : undefined) ?? loaded;

  const toggle = () => {
    const opening = !expanded;
    setExpanded(opening);
    if (!opening || record || !transferId || loadStarted.current) return;
    loadStarted.current = true;
    bridge
      .getTransferFailure(transferId)
      .then(parseRecord)
      .then(
        (answer) => {
          if (answer) setLoaded(answer);
        },
        (error) => console.warn("[diagnosis] failed to load failure record", error),
      );
  };

  const copyAll = () => {
    navigator.clipboard.writeText(JSON.stringify(record, null, 2)).then(
      () => {
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      (error) => console.warn("[diagnosis] copy failed", error),
    );
  };

  return (
    <div className="diagnosis-card" data-view="diagnosis">
      <p className="diagnosis-title">{t(diagnosis.title_key, params)}</p>
      {diagnosis.body_key && <p className="diagnosis-body">{t(diagnosis.body_key, params)}</p>}
      {advisories.map((action, index) => (
        <p key={`advisory-${index}`} className="diagnosis-advisory">
          <InfoIcon size={13} /> {t(actionLabelKey(action.type))}
        </p>
      ))}
      {buttons.length > 0 && (
        <div className="diagnosis-actions">
          {buttons.map((action, index) => (
            <button key={`action-${index}`} type="button" className="button-secondary" onClick={() => onAction?.(action)}>
              {t(actionLabelKey(action.type))}
            </button>
          ))}
        </div>
      )}
      {(record !== undefined || transferId !== undefined) && (
        <button type="button" className="diagnosis-toggle" aria-expanded={expanded} onClick={toggle}>
          {t("diag.details")} <span className={`chevron${expanded ? " chevron-open" : ""}`}>›</span>
        </button>
      )}
      {expanded && (
        <div className="diagnosis-details">
          {record === undefined ? (
            <p className="diagnosis-unavailable">{t("diag.detailsUnavailable")}</p>
          ) : (
            <>
              <div className="diagnosis-code-line">
                <code className="diagnosis-code">{String(record.code ?? "")}</code>
                <button type="button" className="diagnosis-copy" onClick={copyAll}>
                  {copied && <CheckIcon size={12} />} {t("diag.copyAll")}
                </button>
              </div>
              {chainLines(record.chain).map((line, index) => (
                <p key={`chain-${index}`} className="diagnosis-chain" style={{ marginLeft: line.indent }}>
                  {line.text}
                </p>
              ))}
              {journalLines(record).map((line, index) => (
                <p key={`attempt-${index}`} className="diagnosis-attempt">
                  {line}
                </p>
              ))}
            </>
          )}
        </div>
      )}
    </div>
  );
}
