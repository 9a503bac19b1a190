// The confirmation dialog and the shared modal focus rules in jsdom.
import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfirmDialog } from "../../src/widgets/ConfirmDialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;
const confirmed = vi.fn();

function Host() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" id="opener" onClick={() => setOpen(true)}>
        open
      </button>
      {open && (
        <ConfirmDialog
          title="Remove device?"
          message={"Line one\nLine two"}
          confirmLabel="Remove"
          onConfirm={() => {
            confirmed();
            setOpen(false);
          }}
          onCancel={() => setOpen(false)}
        />
      )}
    </>
  );
}

function key(target: Element, init: KeyboardEventInit) {
  act(() => {
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
}

beforeEach(() => {
  confirmed.mockReset();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  act(() => root.render(<Host />));
  const opener = container.querySelector<HTMLButtonElement>("#opener")!;
  opener.focus();
  act(() => opener.click());
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const buttons = () => Array.from(container.querySelectorAll<HTMLButtonElement>(".modal-card button"));

describe("ConfirmDialog", () => {
  it("takes the focus, wraps Tab both ways and keeps the message's line breaks", () => {
    const [cancel, remove] = buttons();
    expect(document.activeElement).toBe(cancel);
    key(cancel!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(remove);
    key(remove!, { key: "Tab" });
    expect(document.activeElement).toBe(cancel);
    expect(container.querySelector(".modal-message")!.textContent).toBe("Line one\nLine two");
  });

  it.each([
    ["Escape", () => key(document.activeElement!, { key: "Escape" })],
    [
      "a click on the backdrop",
      () => act(() => container.querySelector(".modal-backdrop")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))),
    ],
    ["Cancel", () => act(() => buttons()[0]!.click())],
  ])("%s cancels and returns the focus", (_name, cancel) => {
    cancel();
    expect(container.querySelector(".modal-card")).toBeNull();
    expect(confirmed).not.toHaveBeenCalled();
    expect(document.activeElement?.id).toBe("opener");
  });

  it("a click inside the card does not cancel; the confirm button confirms", () => {
    act(() => container.querySelector(".modal-title")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(container.querySelector(".modal-card")).not.toBeNull();
    act(() => buttons()[1]!.click());
    expect(confirmed).toHaveBeenCalledTimes(1);
    expect(document.activeElement?.id).toBe("opener");
  });
});
