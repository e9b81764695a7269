// Whether the window is maximized, asked again whenever the page's size changes.

import { useEffect, useState } from "react";
import { bridgeAvailable, windowControls } from "../bridge";

export function useMaximized(): [boolean, (on: boolean) => void] {
  const [maximized, setMaximized] = useState(true);
  useEffect(() => {
    if (!bridgeAvailable()) return;
    const query = () => windowControls.isMaximized().then(setMaximized).catch(() => undefined);
    void query();
    window.addEventListener("resize", query);
    return () => window.removeEventListener("resize", query);
  }, []);
  return [maximized, setMaximized];
}
