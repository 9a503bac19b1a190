// Rules of the failure explanation: which actions a card shows and how, and the lines of
// its technical details.

export interface DiagnosisAction {
  type: string;
  [member: string]: unknown;
}

export type ActionKind = "button" | "advisory" | "hidden";

const KINDS: Record<string, ActionKind> = {
  sign_in: "button",
  make_yourself_visible: "button",
  send_logs: "button",
  open_settings: "button",
  check_other_device_awake: "advisory",
  check_same_network: "advisory",
  turn_on_bluetooth: "advisory",
  retry: "hidden",
};

// Undefined for a type this program does not know.
export function actionKind(type: unknown): ActionKind | undefined {
  return typeof type === "string" && Object.hasOwn(KINDS, type) ? KINDS[type] : undefined;
}

export function actionLabelKey(type: string): string {
  return `action.${type}.label`;
}

// The card's advisories and buttons in list order; unknown types are left out and logged.
export function cardActions(actions: unknown): { advisories: DiagnosisAction[]; buttons: DiagnosisAction[] } {
  const advisories: DiagnosisAction[] = [];
  const buttons: DiagnosisAction[] = [];
  for (const action of Array.isArray(actions) ? actions : []) {
    const kind = actionKind((action as DiagnosisAction | null)?.type);
    if (kind === undefined) {
      console.warn("[diagnosis] unknown action, skipping", action);
      continue;
    }
    if (kind === "advisory") advisories.push(action as DiagnosisAction);
    if (kind === "button") buttons.push(action as DiagnosisAction);
  }
  return { advisories, buttons };
}

export const CHAIN_INDENT_PX = 8;

export function chainLines(chain: unknown): { text: string; indent: number }[] {
  if (!Array.isArray(chain)) return [];
  return chain.map((cause, index) => ({
    text: `${index > 0 ? "↳ " : ""}${String(cause)}`,
    indent: index * CHAIN_INDENT_PX,
  }));
}

type Json = Record<string, unknown>;
const object = (value: unknown): Json => (value !== null && typeof value === "object" ? (value as Json) : {});

// "tcp_direct 198.18.0.12:7070 → failed (connect.timeout) · 1200 ms"
export function journalLine(entry: unknown): string {
  const attempt = object(entry);
  const method = object(attempt.method);
  const outcome = object(attempt.outcome);
  let text = String(method.type ?? "");
  if (typeof method.addr === "string") text += ` ${method.addr}`;
  text += ` → ${String(outcome.type ?? "")}`;
  if (typeof outcome.code === "string") text += ` (${outcome.code})`;
  if (typeof outcome.detail === "string" && outcome.detail !== "") text += `: ${outcome.detail}`;
  return `${text} · ${String(attempt.duration_ms ?? "")} ms`;
}

export function journalLines(record: unknown): string[] {
  const entries = object(object(record).journal).entries;
  return Array.isArray(entries) ? entries.map(journalLine) : [];
}

// A stored record answered as JSON text; anything else is no record.
export function parseRecord(reply: unknown): Json | undefined {
  if (typeof reply !== "string" || reply === "") return undefined;
  const parsed: unknown = JSON.parse(reply);
  return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Json) : undefined;
}
