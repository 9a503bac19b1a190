// The toasts a view owns. Ids come from one counter per page, so they never repeat
// across the toast lists of a window.
import { useCallback, useEffect, useRef, useState } from "react";

export type ToastType = "success" | "error" | "info";

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface Toast {
  id: number;
  message: string;
  type?: ToastType;
  action?: ToastAction;
}

export interface ToastOptions {
  type?: ToastType;
  duration?: number;
  action?: ToastAction;
}

export type ShowToast = (message: string, options?: ToastOptions) => number;

let lastToastId = 0;

export function nextToastId(): number {
  lastToastId += 1;
  return lastToastId;
}

export function toastDuration(options: ToastOptions | undefined): number {
  if (options?.duration !== undefined) return options.duration;
  return options?.type === "error" ? 8_000 : 4_000;
}

export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismissToast = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((toast) => toast.id !== id));
  }, []);

  const showToast = useCallback<ShowToast>(
    (message, options) => {
      const id = nextToastId();
      const toast: Toast = { id, message };
      if (options?.type) toast.type = options.type;
      if (options?.action) toast.action = options.action;
      setToasts((list) => [...list, toast]);
      timers.current.set(
        id,
        setTimeout(() => dismissToast(id), toastDuration(options)),
      );
      return id;
    },
    [dismissToast],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  return { toasts, showToast, dismissToast };
}
