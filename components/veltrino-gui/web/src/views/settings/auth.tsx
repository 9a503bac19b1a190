// The sign-in and registration form, shared by the account section and the first-run
// account step. The e-mail field's own validity decides before anything is sent.
import { useCallback, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useBridge } from "../../bridge/BridgeProvider";
import { useTranslation } from "../../i18n/store";
import { ErrorIcon } from "../../components/icons";

export interface AuthFormState {
  email: string;
  password: string;
  registering: boolean;
  loading: boolean;
  error: string;
  setEmail: (text: string) => void;
  setPassword: (text: string) => void;
  toggleMode: () => void;
  canSubmit: boolean;
  submit: () => Promise<void>;
  form: React.RefObject<HTMLFormElement | null>;
}

// A command's failure as the one text it carries.
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

export function useAuthForm(onDone: () => void): AuthFormState {
  const bridge = useBridge();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [registering, setRegistering] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const form = useRef<HTMLFormElement | null>(null);
  const canSubmit = !loading && email !== "" && password !== "";

  const submit = useCallback(async () => {
    if (loading || email === "" || password === "") return;
    const element = form.current;
    if (element && !element.reportValidity()) return;
    setLoading(true);
    setError("");
    try {
      if (registering) await bridge.registerAccount(email, password);
      else await bridge.login(email, password);
      setEmail("");
      setPassword("");
      onDone();
    } catch (failure) {
      console.warn("Auth failed:", failure);
      setError(errorText(failure));
    } finally {
      setLoading(false);
    }
  }, [bridge, email, password, registering, loading, onDone]);

  return {
    email,
    password,
    registering,
    loading,
    error,
    setEmail,
    setPassword,
    toggleMode: () => {
      setRegistering((value) => !value);
      setError("");
    },
    canSubmit,
    submit,
    form,
  };
}

export function AuthForm({ state, submitButton }: { state: AuthFormState; submitButton: ReactNode }) {
  const { t } = useTranslation();
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void state.submit();
  };
  return (
    <form ref={state.form} className="auth-form" onSubmit={onSubmit}>
      <input
        className="text-field"
        type="email"
        name="email"
        autoComplete="email"
        placeholder={t("account.emailPlaceholder")}
        value={state.email}
        onChange={(event) => state.setEmail(event.target.value)}
      />
      <input
        className="text-field"
        type="password"
        name="password"
        autoComplete={state.registering ? "new-password" : "current-password"}
        placeholder={t("account.passwordPlaceholder")}
        value={state.password}
        onChange={(event) => state.setPassword(event.target.value)}
      />
      {state.error !== "" && (
        <p className="form-error" role="alert">
          <ErrorIcon size={14} /> {state.error}
        </p>
      )}
      {submitButton}
      <button type="button" className="link-button" onClick={state.toggleMode}>
        {t(state.registering ? "account.haveAccount" : "account.noAccount")}
      </button>
    </form>
  );
}
