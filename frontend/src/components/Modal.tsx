import { useEffect, useRef, type ReactNode } from "react";

const FOCUSABLE = "button, input, select, textarea, [href], [tabindex]:not([tabindex='-1'])";
const FIELDS = "input:not([disabled]):not([type='hidden']), select:not([disabled]), textarea:not([disabled])";

// Keeps Tab and Shift+Tab inside the dialog.
function trapTab(e: React.KeyboardEvent<HTMLDivElement>) {
  if (e.key !== "Tab") return;
  const items = Array.from(e.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => !el.hasAttribute("disabled"));
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const at = items.indexOf(document.activeElement as HTMLElement);
  if (e.shiftKey && (at === 0 || at === -1)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && at === items.length - 1) {
    e.preventDefault();
    first.focus();
  }
}

export function Modal(props: { title: string; onClose?: () => void; children: ReactNode; wide?: boolean }) {
  const { onClose } = props;
  // A shown dialog takes the keyboard (a field of its own that took it already keeps it, else
  // its first field, else its first action: Cancel, where it has one), and the keyboard goes back
  // where it was (a terminal, most often) once the dialog is gone.
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const shown = dialog.current;
    const focused = document.activeElement;
    const before = shown?.contains(focused) ? null : focused;
    // A dialog of a page kept hidden behind another leaves the keyboard where it is.
    if (shown && before && shown.getClientRects().length > 0) {
      const target =
        shown.querySelector<HTMLElement>(FIELDS) ?? shown.querySelector<HTMLElement>(".actions button:not([disabled])") ?? shown;
      target.focus();
    }
    return () => {
      if (!(before instanceof HTMLElement) || before === document.body) return;
      setTimeout(() => {
        if (!shown?.isConnected && before.isConnected) before.focus();
      }, 0);
    };
  }, []);
  useEffect(() => {
    if (!onClose) return;
    const onKey = (e: KeyboardEvent) => {
      // A dialog of a page kept hidden behind another is not the one the key is for.
      if (e.key === "Escape" && dialog.current?.getClientRects().length) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="modal-backdrop">
      <div ref={dialog} className={props.wide ? "modal wide" : "modal"} role="dialog" aria-modal="true" aria-label={props.title} tabIndex={-1} onKeyDown={trapTab}>
        <div className="modal-head">
          <h2>{props.title}</h2>
          {onClose && (
            <button className="icon" aria-label="Close dialog" onClick={onClose}>
              ×
            </button>
          )}
        </div>
        {props.children}
      </div>
    </div>
  );
}

export function ErrorLine(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <div className="error" role="alert">
      {props.text}
    </div>
  );
}

// A dialog around one form: its fields, the error of the last try, and Cancel and submit
// buttons. The submit button is off while the form is busy. A grid form lays the fields out
// in two columns; the error and the buttons then span both.
export function FormDialog(props: {
  title: string;
  submitLabel: string;
  cancelLabel?: string;
  busy?: boolean;
  error: string | null;
  grid?: boolean;
  wide?: boolean;
  onSubmit: () => void;
  onCancel: () => void;
  children: ReactNode;
}) {
  const span = props.grid ? " span" : "";
  const error = <ErrorLine text={props.error} />;
  return (
    <Modal title={props.title} onClose={props.onCancel} wide={props.wide}>
      <form
        className={props.grid ? "grid-form" : undefined}
        onSubmit={(e) => {
          e.preventDefault();
          if (!props.busy) props.onSubmit();
        }}
      >
        {props.children}
        {props.grid ? <div className="span">{error}</div> : error}
        <div className={`actions${span}`}>
          <button type="button" onClick={props.onCancel}>
            {props.cancelLabel ?? "Cancel"}
          </button>
          <button type="submit" className="primary" disabled={props.busy === true}>
            {props.submitLabel}
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function ConfirmDialog(props: {
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => Promise<void> | void;
  onCancel: () => void;
}) {
  return (
    <Modal title={props.title} onClose={props.onCancel}>
      <p>{props.text}</p>
      <div className="actions">
        <button onClick={props.onCancel}>Cancel</button>
        <button className="danger" onClick={() => void props.onConfirm()}>
          {props.confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
