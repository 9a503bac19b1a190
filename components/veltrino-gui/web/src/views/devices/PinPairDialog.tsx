// Pairing by PIN: show this device's PIN or type the other's, compare three words,
// and optionally add the other account as a contact.
import { useCallback, useEffect, useReducer, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { CheckIcon, CloseIcon, ShieldIcon } from "../../components/icons";
import { Modal } from "../../widgets/Modal";
import { useCopy } from "../../widgets/useCopy";
import {
  commandFailure,
  initialPairing,
  pinInput,
  reducePairing,
  sasWords,
  type SasEntry,
} from "./pairing";

type ContactStatus = "none" | "no_account" | "adding" | "added" | "failed";

type Json = Record<string, unknown>;
const object = (value: unknown): Json => (value !== null && typeof value === "object" ? (value as Json) : {});
const optionalText = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

function sasEntry(raw: unknown): SasEntry | undefined {
  const entry = object(raw);
  if (typeof entry.peer_device_id !== "string") return undefined;
  return { peer_device_id: entry.peer_device_id, words: entry.words as string[] };
}

export function PinPairDialog({ pendingSas, onClose }: { pendingSas: unknown[]; onClose: () => void }) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [state, dispatch] = useReducer(reducePairing, initialPairing);
  const [typed, setTyped] = useState("");
  const [signedIn, setSignedIn] = useState(false);
  const [addContact, setAddContact] = useState(false);
  const [answering, setAnswering] = useState(false);
  const [contact, setContact] = useState<ContactStatus>("none");
  const [attempt, setAttempt] = useState(0);
  const { copied, copy } = useCopy();

  useEffect(() => {
    let current = true;
    dispatch({ type: "restart" });
    setContact("none");
    bridge.generatePin().then(
      (reply) => {
        if (!current) return;
        const pin = typeof reply === "string" ? reply : String(object(reply).pin ?? "");
        dispatch({ type: "pin_created", pin });
      },
      (error) => {
        console.warn("Failed to create PIN:", error);
        if (current) dispatch({ type: "error", ...commandFailure(error) });
      },
    );
    bridge.authStatus().then(
      (reply) => {
        if (current) setSignedIn(object(reply).signed_in === true);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [bridge, attempt]);

  useEffect(() => {
    const removeJoined = bridge.on("pin-peer-joined", (raw) => {
      const payload = object(raw);
      const peer = object(payload.peer);
      dispatch({
        type: "peer_joined",
        name: String(peer.display_name ?? ""),
        deviceId: optionalText(peer.id),
        userId: optionalText(payload.peer_user_id),
      });
    });
    const removeResult = bridge.on("pin-pairing-result", (raw) => {
      const payload = object(raw);
      const peer = object(payload.peer);
      dispatch({
        type: "pairing_result",
        paired: peer.paired === true,
        name: String(peer.display_name ?? ""),
        userId: optionalText(payload.peer_user_id),
        error: payload.error,
        diagnosis: payload.diagnosis,
      });
    });
    return () => {
      removeJoined();
      removeResult();
    };
  }, [bridge]);

  // The entry for the joined peer, else the first one listed.
  const entries = pendingSas.map(sasEntry).filter((entry): entry is SasEntry => entry !== undefined);
  const entry = entries.find((e) => e.peer_device_id === state.peerDeviceId) ?? entries[0];
  const entryKey = entry ? `${entry.peer_device_id}:${sasWords(entry)}` : "";
  useEffect(() => {
    dispatch({ type: "sas_pending", entry });
    // Only a change of the entry counts, not a new list holding the same one.
  }, [entryKey]);

  useEffect(() => {
    if (state.stage !== "paired" || !addContact || contact !== "none") return;
    if (!state.peerUserId) {
      setContact("no_account");
      return;
    }
    setContact("adding");
    bridge.addContact(state.peerUserId).then(
      () => setContact("added"),
      () => setContact("failed"),
    );
  }, [bridge, state, addContact, contact]);

  const join = () => {
    const pin = typed.trim();
    if (pin === "") return;
    dispatch({ type: "join_started" });
    setContact("none");
    bridge.joinPin(pin).then(
      (reply) => {
        const peer = object(object(reply).peer ?? reply);
        dispatch({
          type: "peer_joined",
          name: String(peer.display_name ?? ""),
          deviceId: optionalText(peer.id),
          userId: optionalText(object(reply).peer_user_id),
        });
      },
      (error) => {
        console.warn("Failed to join PIN:", error);
        dispatch({ type: "error", ...commandFailure(error) });
      },
    );
  };

  const answer = useCallback(
    (matches: boolean) => {
      if (!state.sas || answering) return;
      setAnswering(true);
      bridge
        .confirmPinSas(state.sas.peer_device_id, matches)
        .then(
          () => dispatch({ type: "answered", matches }),
          (error) => dispatch({ type: "error", message: commandFailure(error).message, diagnosis: undefined }),
        )
        .finally(() => setAnswering(false));
    },
    [bridge, state.sas, answering],
  );

  const onEscape = () => {
    if (state.stage === "comparing") answer(false);
    else onClose();
  };

  let body: React.ReactNode;
  switch (state.stage) {
    case "creating":
    case "joining":
    case "exchanging":
    case "confirmed": {
      const key = { creating: "pair.creating", joining: "pair.joining", exchanging: "pair.exchanging", confirmed: "pair.sasWaiting" }[
        state.stage
      ];
      body = (
        <div className="pair-wait">
          <span className="spinner" aria-hidden="true" />
          <p className="pair-status">{t(key)}</p>
          <button type="button" className="text-button" onClick={onClose}>
            {t("common.cancel")}
          </button>
        </div>
      );
      break;
    }
    case "created":
      body = (
        <div className="pair-created">
          <h2 className="modal-title">{t("pair.yourPin")}</h2>
          <button type="button" className="pin-code" title={t("pair.clickToCopy")} onClick={() => copy(state.pin)}>
            {state.pin.slice(0, 3)}-{state.pin.slice(3)}
          </button>
          {copied && <p className="pair-copied">{t("pair.copiedBang")}</p>}
          <p className="muted-small">{t("pair.sharePin")}</p>
          {signedIn && (
            <label className="pair-contact">
              <input type="checkbox" checked={addContact} onChange={(event) => setAddContact(event.target.checked)} />
              {t("pair.pairPermanently")}
            </label>
          )}
          <div className="divider">
            <span>{t("pair.orEnterPin")}</span>
          </div>
          <div className="pin-join">
            <input
              className="pin-field"
              autoFocus
              inputMode="numeric"
              placeholder="000-000"
              maxLength={6}
              value={typed}
              onChange={(event) => setTyped(pinInput(event.target.value))}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  join();
                }
              }}
            />
            <button type="button" className="button-primary" disabled={typed.length < 6} onClick={join}>
              {t("pair.pairButton")}
            </button>
          </div>
          <button type="button" className="text-button" onClick={onClose}>
            {t("common.cancel")}
          </button>
        </div>
      );
      break;
    case "comparing":
      body = (
        <div className="pair-compare">
          <ShieldIcon size={28} />
          <h2 className="modal-title">{t("pair.sasTitle")}</h2>
          <p className="sas-words" lang="en" translate="no">
            {state.sas ? sasWords(state.sas) : ""}
          </p>
          <p className="muted-small">{t("pair.sasBody")}</p>
          <div className="modal-buttons">
            <button type="button" className="button-danger" disabled={answering} onClick={() => answer(false)}>
              {t("pair.sasMismatch")}
            </button>
            <button type="button" className="button-primary" disabled={answering} onClick={() => answer(true)}>
              {t("pair.sasMatch")}
            </button>
          </div>
        </div>
      );
      break;
    case "paired": {
      const line = {
        none: undefined,
        added: "pair.addedAsContact",
        no_account: "pair.peerNoAccount",
        failed: "pair.failedAddContact",
        adding: "pair.addingContact",
      }[contact];
      body = (
        <div className="pair-done">
          <span className="success-badge success-badge-large">
            <CheckIcon size={20} strokeWidth={3} />
          </span>
          <h2 className="modal-title">{t("pair.success")}</h2>
          <p>{t("pair.pairedWith", { name: state.peerName })}</p>
          {line && <p className="pair-contact-line">{t(line)}</p>}
          <button type="button" className="button-primary" onClick={onClose}>
            {t("common.done")}
          </button>
        </div>
      );
      break;
    }
    case "failed":
      body = (
        <div className="pair-failed">
          <span className="error-badge">
            <CloseIcon size={16} strokeWidth={3} />
          </span>
          <h2 className="modal-title">{state.errorTitleKey ? t(state.errorTitleKey) : t("pair.failed")}</h2>
          <p className="pair-error">{state.errorKey ? t(state.errorKey) : state.errorDetail}</p>
          <div className="modal-buttons">
            <button type="button" className="button-secondary" onClick={onClose}>
              {t("common.close")}
            </button>
            <button
              type="button"
              className="button-primary"
              onClick={() => {
                setTyped("");
                setAttempt((n) => n + 1);
              }}
            >
              {t("common.tryAgain")}
            </button>
          </div>
        </div>
      );
      break;
  }
  return (
    <Modal onEscape={onEscape} onBackdrop={() => undefined} label={t("device.pairWithPin")} className="pin-dialog">
      <div data-stage={state.stage}>{body}</div>
    </Modal>
  );
}
