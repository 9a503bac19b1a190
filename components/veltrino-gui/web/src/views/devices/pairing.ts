// The PIN pairing dialog's state and its transitions, as a pure reducer.
import type { Diagnosis } from "../../state/snapshot";

export type PairingStage = "creating" | "created" | "joining" | "exchanging" | "comparing" | "confirmed" | "paired" | "failed";

export interface SasEntry {
  peer_device_id: string;
  words: string[] | string;
}

export interface PairingState {
  stage: PairingStage;
  pin: string;
  peerName: string;
  peerUserId: string | undefined;
  peerDeviceId: string | undefined;
  sas: SasEntry | undefined;
  errorTitleKey: string | undefined;
  errorKey: string | undefined;
  errorDetail: string;
}

export type PairingAction =
  | { type: "restart" }
  | { type: "pin_created"; pin: string }
  | { type: "join_started" }
  | { type: "peer_joined"; name: string; deviceId: string | undefined; userId: string | undefined }
  | { type: "sas_pending"; entry: SasEntry | undefined }
  | { type: "answered"; matches: boolean }
  | { type: "pairing_result"; paired: boolean; name: string; userId: string | undefined; error: unknown; diagnosis: unknown }
  | { type: "error"; message: string; diagnosis: unknown };

export const initialPairing: PairingState = {
  stage: "creating",
  pin: "",
  peerName: "",
  peerUserId: undefined,
  peerDeviceId: undefined,
  sas: undefined,
  errorTitleKey: undefined,
  errorKey: undefined,
  errorDetail: "",
};

function isDiagnosis(value: unknown): value is Diagnosis {
  return value !== null && typeof value === "object" && typeof (value as Diagnosis).title_key === "string";
}

function errorFields(text: string, diagnosis: unknown): Pick<PairingState, "errorTitleKey" | "errorKey" | "errorDetail"> {
  if (isDiagnosis(diagnosis)) return { errorTitleKey: diagnosis.title_key, errorKey: diagnosis.body_key, errorDetail: "" };
  return { errorTitleKey: undefined, errorKey: undefined, errorDetail: text };
}

function wordsOf(entry: SasEntry): string {
  return Array.isArray(entry.words) ? entry.words.join(" ") : String(entry.words);
}

// A failed command's text and diagnosis: an object with a diagnosis member holding
// title_key carries one; its text is its message member when that is text.
export function commandFailure(error: unknown): { message: string; diagnosis: unknown } {
  const object = error !== null && typeof error === "object" ? (error as Record<string, unknown>) : undefined;
  const diagnosis = object && isDiagnosis(object.diagnosis) ? object.diagnosis : undefined;
  const message =
    object && typeof object.message === "string" ? object.message : error instanceof Error ? error.message : String(error);
  return { message, diagnosis };
}

export function reducePairing(state: PairingState, action: PairingAction): PairingState {
  if (action.type === "restart") return initialPairing;
  if (state.stage === "failed") return state;
  switch (action.type) {
    case "pin_created":
      return { ...state, stage: "created", pin: action.pin };
    case "join_started":
      return { ...state, stage: "joining" };
    case "peer_joined":
      return {
        ...state,
        stage: state.stage === "created" || state.stage === "joining" ? "exchanging" : state.stage,
        peerName: action.name,
        peerDeviceId: action.deviceId,
        peerUserId: action.userId,
      };
    case "sas_pending": {
      const entry = action.entry;
      if (!entry) return state.stage === "comparing" ? { ...state, stage: "exchanging", sas: undefined } : state;
      if (state.peerDeviceId !== undefined && state.peerDeviceId !== entry.peer_device_id) return state;
      if (state.stage === "confirmed" || state.stage === "paired") return state;
      if (
        state.stage === "comparing" &&
        state.sas?.peer_device_id === entry.peer_device_id &&
        wordsOf(state.sas) === wordsOf(entry)
      )
        return state;
      return { ...state, stage: "comparing", sas: entry };
    }
    case "answered":
      if (action.matches) return { ...state, stage: "confirmed", sas: undefined };
      return {
        ...state,
        stage: "failed",
        sas: undefined,
        errorKey: "pair.sasRefused",
        errorTitleKey: undefined,
        errorDetail: "",
      };
    case "pairing_result": {
      const peerName = action.name !== "" ? action.name : state.peerName;
      if (action.paired) {
        return { ...state, stage: "paired", sas: undefined, peerName, peerUserId: action.userId ?? state.peerUserId };
      }
      const text = typeof action.error === "string" ? action.error : action.error == null ? "" : String(action.error);
      return { ...state, stage: "failed", sas: undefined, peerName, ...errorFields(text, action.diagnosis) };
    }
    case "error":
      return { ...state, stage: "failed", sas: undefined, ...errorFields(action.message, action.diagnosis) };
  }
}

export function sasWords(entry: SasEntry): string {
  return wordsOf(entry);
}

// The typed PIN: digits only, at most six.
export function pinInput(typed: string): string {
  return typed.replace(/\D/g, "").slice(0, 6);
}
