import { windowControls, type ResizeDirection } from "../bridge";
import { useMaximized } from "../hooks/useMaximized";

// The window has no system frame: thin edges and corners over the page's border start the
// window manager's resize. A maximized window has none.
const EDGES: ResizeDirection[] = ["North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"];

export function ResizeEdges() {
  const [maximized] = useMaximized();
  if (maximized) return null;
  return (
    <>
      {EDGES.map((d) => (
        <div
          key={d}
          className={`resize-edge ${d.toLowerCase()}`}
          onMouseDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            windowControls.startResizeDragging(d).catch(() => undefined);
          }}
        />
      ))}
    </>
  );
}
