// The account (sign in, register, sign out) and, while signed in, the contacts.
import { useCallback, useEffect, useState } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { CloseIcon, ErrorIcon, PersonIcon } from "../../components/icons";
import type { ShowToast } from "../../state/toasts";
import { AuthForm, errorText, useAuthForm } from "./auth";
import { SectionHeading, SettingsCard } from "./blocks";
import { addContactError, foundContact } from "./devices";

export interface AuthStatus {
  signed_in: boolean;
  email?: string | null;
  user_id?: string | null;
}

export interface Contact {
  user_id: string;
  email: string;
  auto_trust: boolean;
}

export function AccountSection({
  onAuthChange,
  sectionId = "settings-account",
  showToast,
}: {
  onAuthChange: (status: AuthStatus) => void;
  sectionId?: string;
  showToast?: ShowToast;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [status, setStatus] = useState<AuthStatus | null>(null);
  const [inlineError, setInlineError] = useState("");

  const refresh = useCallback(async () => {
    let next: AuthStatus;
    try {
      const answer = (await bridge.authStatus()) as AuthStatus | null;
      next = { signed_in: answer?.signed_in === true, email: answer?.email ?? null, user_id: answer?.user_id ?? null };
    } catch (error) {
      console.warn("Failed to fetch auth status:", error);
      next = { signed_in: false };
    }
    setStatus(next);
    onAuthChange(next);
  }, [bridge, onAuthChange]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const form = useAuthForm(() => void refresh());

  const signOut = async () => {
    try {
      await bridge.logout();
      await refresh();
    } catch (error) {
      console.warn("Sign out failed:", error);
      if (showToast) showToast(t("account.signOutFailed"), { type: "error" });
      else setInlineError(t("account.signOutFailed"));
    }
  };

  if (!status) return null;
  return (
    <div id={sectionId}>
      <SectionHeading>{t("account.header")}</SectionHeading>
      <SettingsCard>
        {status.signed_in ? (
          <div className="settings-row">
            <PersonIcon size={18} />
            <span className="grow">{status.email}</span>
            <button type="button" className="button-danger" onClick={() => void signOut()}>
              {t("account.signOut")}
            </button>
          </div>
        ) : (
          <AuthForm
            state={form}
            submitButton={
              <button type="submit" className="button-primary" disabled={!form.canSubmit}>
                {form.loading ? (
                  <>
                    <span className="spinner-small" /> {t("account.signingIn")}
                  </>
                ) : (
                  t(form.registering ? "account.createAccount" : "account.signIn")
                )}
              </button>
            }
          />
        )}
        {inlineError !== "" && <p className="inline-error">{inlineError}</p>}
      </SettingsCard>
    </div>
  );
}

export function ContactsSection({
  contacts,
  setContacts,
  loading,
}: {
  contacts: Contact[];
  setContacts: (contacts: Contact[]) => void;
  loading: boolean;
}) {
  const bridge = useBridge();
  const { t } = useTranslation();
  const [search, setSearch] = useState("");
  const [found, setFound] = useState<{ user_id: string; email: string } | null>(null);
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState("");

  const trust = async (contact: Contact) => {
    try {
      await bridge.setContactTrust(contact.user_id, !contact.auto_trust);
      setContacts(contacts.map((c) => (c.user_id === contact.user_id ? { ...c, auto_trust: !contact.auto_trust } : c)));
    } catch (failure) {
      console.warn("Failed to toggle trust:", failure);
      setError(errorText(failure));
    }
  };

  const remove = async (contact: Contact) => {
    try {
      await bridge.removeContact(contact.user_id);
      setContacts(contacts.filter((c) => c.user_id !== contact.user_id));
    } catch (failure) {
      console.warn("Failed to remove contact:", failure);
      setError(errorText(failure));
    }
  };

  const find = async () => {
    const email = search.trim();
    if (email === "" || searching) return;
    setSearching(true);
    setFound(null);
    setError("");
    try {
      const contact = foundContact(await bridge.searchContact(email));
      if (contact) setFound(contact);
      else setError(t("contacts.notFoundByEmail"));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSearching(false);
    }
  };

  const add = async () => {
    if (!found) return;
    setError("");
    try {
      await bridge.addContact(found.user_id);
      setFound(null);
      setSearch("");
      const list = await bridge.getContacts();
      if (Array.isArray(list)) setContacts(list as Contact[]);
    } catch (failure) {
      setError(t(addContactError(failure)));
    }
  };

  return (
    <>
      <SectionHeading>{t("contacts.header")}</SectionHeading>
      <SettingsCard>
        {loading ? (
          <>
            <div className="placeholder-row" />
            <div className="placeholder-row" />
          </>
        ) : contacts.length === 0 ? (
          <p className="settings-note">{t("contacts.empty")}</p>
        ) : (
          contacts.map((contact) => (
            <div key={contact.user_id} className="settings-row" data-contact={contact.email}>
              <PersonIcon size={16} />
              <span className="grow">{contact.email}</span>
              <button
                type="button"
                className={`text-button${contact.auto_trust ? " success-text" : ""}`}
                onClick={() => void trust(contact)}
              >
                {t(contact.auto_trust ? "contacts.trusted" : "contacts.trust")}
              </button>
              <button type="button" className="icon-button" aria-label={t("common.remove")} onClick={() => void remove(contact)}>
                <CloseIcon size={14} />
              </button>
            </div>
          ))
        )}
        <hr />
        <div className="field-row">
          <input
            className="text-field"
            type="email"
            value={search}
            placeholder={t("contacts.emailPlaceholder")}
            onChange={(event) => {
              setSearch(event.target.value);
              setFound(null);
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter") void find();
            }}
          />
          <button
            type="button"
            className="button-secondary"
            aria-label={t("contacts.searchByEmail")}
            disabled={search.trim() === "" || searching}
            onClick={() => void find()}
          >
            {searching ? <span className="spinner-small" /> : "⌕"}
          </button>
        </div>
        {found && (
          <div className="settings-row found-row">
            <span className="grow">{found.email}</span>
            <button type="button" className="button-primary" onClick={() => void add()}>
              {t("common.add")}
            </button>
          </div>
        )}
        {error !== "" && (
          <p className="inline-error" role="alert">
            <ErrorIcon size={14} /> {error}
          </p>
        )}
      </SettingsCard>
    </>
  );
}
