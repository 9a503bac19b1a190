// The history tab: past transfers, newest first, grouped by day, with search, filters,
// per-row actions, failure explanations, previews and a way to clear it all.
import { useEffect, useMemo, useRef, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { t as translateNow, useTranslation } from "../../i18n/store";
import type { ShowToast } from "../../state/toasts";
import { CheckIcon, DownloadIcon } from "../../components/icons";
import { ConfirmDialog } from "../../widgets/ConfirmDialog";
import { formatBytes } from "../../widgets/formats";
import { DiagnosisCard, type DiagnosisActionHandler } from "../../diagnosis/DiagnosisCard";
import { runDiagnosisAction } from "../../diagnosis/actions";
import { FilePreview } from "./FilePreview";
import {
  COLLAPSED_ROWS,
  filterRows,
  groupRows,
  isTextItem,
  rowDiagnosis,
  shownName,
  statusClass,
  type HistoryFilter,
  type HistoryRow,
} from "./history";
import "./history.css";

const FILTERS: { id: HistoryFilter; key: string }[] = [
  { id: "all", key: "history.filterAll" },
  { id: "sent", key: "history.filterSent" },
  { id: "received", key: "history.filterReceived" },
  { id: "failed", key: "history.filterFailed" },
];
const GROUP_KEYS = { today: "history.groupToday", yesterday: "history.groupYesterday", earlier: "history.groupEarlier" };
const COPIED_MS = 1_500;

function Row({
  row,
  expanded,
  onToggle,
  copied,
  onCopy,
  onDiagnosisAction,
}: {
  row: HistoryRow;
  expanded: boolean;
  onToggle: () => void;
  copied: boolean;
  onCopy: () => void;
  onDiagnosisAction: DiagnosisActionHandler;
}) {
  const bridge = useBridge();
  const { t, peer, language } = useTranslation();
  const text = isTextItem(row);
  const state = statusClass(row.status);
  const diagnosis = rowDiagnosis(row);
  const incoming = row.direction === "incoming";
  const log = (what: string) => (error: unknown) => console.warn(what, error);
  const canOpen = bridge.canRevealFiles && !text && row.status === "completed" && incoming && !!row.save_path;
  return (
    <li className={`history-row history-${state}`} data-row-id={row.id}>
      <div className="history-row-main">
        <span className={`history-direction history-direction-${state}`} aria-hidden="true">
          {incoming ? <DownloadIcon size={16} /> : <span className="history-out">↑</span>}
        </span>
        <div className="history-names">
          <div className="history-name">{shownName(row, t("fileType.text"))}</div>
          <div className="history-meta">
            {t(incoming ? "history.from" : "history.to")} {row.peer_name}
            {!text && row.file_size > 0 && ` · ${formatBytes(row.file_size, language)}`}
          </div>
        </div>
        {canOpen && (
          <>
            <button type="button" className="button-secondary history-button" onClick={() => bridge.openPath(row.save_path!).catch(log("open failed"))}>
              {t("history.openFile")}
            </button>
            <button
              type="button"
              className="button-secondary history-button"
              onClick={() => bridge.revealInFolder(row.save_path!).catch(log("reveal failed"))}
            >
              {t("common.showInFolder")}
            </button>
          </>
        )}
        {text && row.text_content && (
          <button type="button" className="button-secondary history-button" onClick={onCopy}>
            {copied && <CheckIcon size={12} />} {t("history.copyText")}
          </button>
        )}
        <span className={`history-dot history-dot-${state}`} aria-hidden="true" />
      </div>
      {diagnosis && (
        <button type="button" className="history-failure" aria-expanded={expanded} onClick={onToggle}>
          {t(diagnosis.title_key, peer(diagnosis.params))}
        </button>
      )}
      {diagnosis && expanded && (
        <DiagnosisCard diagnosis={diagnosis} transferId={row.id} onAction={onDiagnosisAction} />
      )}
      {text && row.text_content && <div className="history-text">{row.text_content}</div>}
      {!text && row.status === "completed" && row.save_path && (
        <FilePreview path={row.save_path} fileName={row.file_name} fileSize={row.file_size} />
      )}
    </li>
  );
}

export function HistoryTab({
  showToast,
  onGoToSettings,
  now = () => Date.now(),
}: {
  showToast: ShowToast;
  onGoToSettings: () => void;
  now?: () => number;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [rows, setRows] = useState<HistoryRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [filter, setFilter] = useState<HistoryFilter>("all");
  const [search, setSearch] = useState("");
  const [showAll, setShowAll] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [copiedId, setCopiedId] = useState<string | undefined>(undefined);
  const [expandedId, setExpandedId] = useState<string | undefined>(undefined);
  const menu = useRef<HTMLDivElement>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let current = true;
    bridge.getTransferHistory().then(
      (answer) => {
        if (!current) return;
        setRows(Array.isArray(answer) ? (answer as HistoryRow[]) : []);
        setLoading(false);
      },
      (error) => {
        console.warn("Failed to load transfer history:", error);
        if (current) setLoading(false);
      },
    );
    return () => {
      current = false;
      clearTimeout(copyTimer.current);
    };
  }, [bridge]);

  useEffect(() => {
    if (!menuOpen) return;
    const onPress = (event: MouseEvent) => {
      if (!menu.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenuOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [menuOpen]);

  const textLabel = t("fileType.text");
  const filtered = useMemo(() => filterRows(rows, filter, search, textLabel), [rows, filter, search, textLabel]);
  const shown = showAll ? filtered : filtered.slice(0, COLLAPSED_ROWS);
  const groups = groupRows(shown, now());

  const onDiagnosisAction: DiagnosisActionHandler = (action) =>
    void runDiagnosisAction(action, { bridge, t: translateNow, goToSettings: onGoToSettings, showToast });

  const copy = (row: HistoryRow) => {
    navigator.clipboard.writeText(row.text_content ?? "").then(
      () => {
        setCopiedId(row.id);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopiedId(undefined), COPIED_MS);
      },
      (error) => console.warn("Copy failed:", error),
    );
  };

  const clear = () => {
    bridge.clearTransferHistory().then(
      () => setRows([]),
      (error) => console.warn("Failed to clear transfer history:", error),
    );
    setConfirming(false);
  };

  let body;
  if (loading) {
    body = (
      <ul className="history-list">
        <li className="history-row history-placeholder" />
        <li className="history-row history-placeholder" />
      </ul>
    );
  } else if (rows.length === 0) {
    body = (
      <div className="history-empty">
        <p className="history-empty-title">{t("history.emptyTitle")}</p>
        <p className="history-empty-desc">{t("history.emptyDesc")}</p>
      </div>
    );
  } else if (filtered.length === 0) {
    body = <p className="history-no-matches">{t("history.noMatches")}</p>;
  } else {
    body = (
      <>
        {groups.map((group) => (
          <section key={group.group} className="history-group" data-group={group.group}>
            <h3 className="history-group-label">{t(GROUP_KEYS[group.group])}</h3>
            <ul className="history-list">
              {group.rows.map((row) => (
                <Row
                  key={row.id}
                  row={row}
                  expanded={expandedId === row.id}
                  onToggle={() => setExpandedId((id) => (id === row.id ? undefined : row.id))}
                  copied={copiedId === row.id}
                  onCopy={() => copy(row)}
                  onDiagnosisAction={onDiagnosisAction}
                />
              ))}
            </ul>
          </section>
        ))}
        {filtered.length > COLLAPSED_ROWS && (
          <button type="button" className="button-secondary history-show-all" onClick={() => setShowAll((all) => !all)}>
            {showAll ? t("history.showLess") : t("history.showAll", { count: filtered.length })}
          </button>
        )}
      </>
    );
  }

  return (
    <section className="tab-body history-tab" data-view="history">
      <div className="history-header">
        <h2 className="history-title">{t("nav.history")}</h2>
        {rows.length > 0 && (
          <div className="history-options" ref={menu}>
            <button
              type="button"
              className="history-options-button"
              aria-label={t("common.moreOptions")}
              title={t("common.moreOptions")}
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((open) => !open)}
            >
              ⋯
            </button>
            {menuOpen && (
              <div className="history-menu" role="menu">
                <button
                  type="button"
                  role="menuitem"
                  className="history-menu-clear"
                  onClick={() => {
                    setMenuOpen(false);
                    setConfirming(true);
                  }}
                >
                  {t("history.clearTitle")}
                </button>
              </div>
            )}
          </div>
        )}
      </div>
      {!loading && rows.length > 0 && (
        <div className="history-controls">
          <input
            type="search"
            className="history-search"
            placeholder={t("history.searchPlaceholder")}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
          <div className="history-filters">
            {FILTERS.map((entry) => (
              <button
                key={entry.id}
                type="button"
                className={`history-filter${filter === entry.id ? " history-filter-active" : ""}`}
                aria-pressed={filter === entry.id}
                onClick={() => setFilter(entry.id)}
              >
                {t(entry.key)}
              </button>
            ))}
          </div>
        </div>
      )}
      <div className="history-body">{body}</div>
      {confirming && (
        <ConfirmDialog
          title={t("history.clearTitle")}
          message={t("history.clearMessage")}
          confirmLabel={t("common.clear")}
          onConfirm={clear}
          onCancel={() => setConfirming(false)}
        />
      )}
    </section>
  );
}
