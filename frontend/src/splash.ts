// Takes the start-up splash of the root page away once the application is ready: it fades,
// unless `fade` is "at once" (a terminal shown at start-up, whose prompt should not wait).
export function hideSplash(doc: Document = document, fade: "fade" | "at once" = "fade"): void {
  const splash = doc.getElementById("splash");
  if (!splash) return;
  if (fade === "at once") {
    splash.remove();
    return;
  }
  if (splash.classList.contains("fade-out")) return;
  splash.classList.add("fade-out");
  setTimeout(() => splash.remove(), 400);
}
