// The failure explanation under a failed transfer: for now its title and body; the
// actions join it with the failure popups and the history.
import { useTranslation } from "../i18n/store";
import type { Diagnosis } from "../state/snapshot";

export type DiagnosisAction = (action: { type: string }, transferId: string | undefined) => void;

export function DiagnosisCard({
  diagnosis,
}: {
  diagnosis: Diagnosis;
  record?: unknown;
  transferId?: string;
  onAction?: DiagnosisAction;
}) {
  const { t, peer } = useTranslation();
  const params = peer(diagnosis.params);
  return (
    <div className="diagnosis-card" data-view="diagnosis">
      <p className="diagnosis-title">{t(diagnosis.title_key, params)}</p>
      {diagnosis.body_key && <p className="diagnosis-body">{t(diagnosis.body_key, params)}</p>}
    </div>
  );
}
