// The page itself, loaded by the entry after the first terminal's view.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";

export function renderRoot(): void {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
