import { useEffect } from "react";

export interface MenuItem {
  label: string;
  run: () => void;
}

// A small menu at the pointer. Escape, a press elsewhere or leaving it closes it.
export function ContextMenu(props: { x: number; y: number; items: MenuItem[]; onClose: () => void }) {
  const { onClose } = props;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      onClose();
    };
    const onPress = (e: MouseEvent) => {
      if (!(e.target instanceof Element) || !e.target.closest(".context-menu")) onClose();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("mousedown", onPress, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("mousedown", onPress, true);
    };
  }, [onClose]);
  return (
    <div className="context-menu" role="menu" style={{ left: props.x, top: props.y }} onMouseLeave={onClose}>
      {props.items.map((item) => (
        <button
          key={item.label}
          role="menuitem"
          onClick={() => {
            onClose();
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}
