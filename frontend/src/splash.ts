// Fades the start-up splash of the root page once the application is ready.
export function hideSplash(doc: Document = document): void {
  const splash = doc.getElementById("splash");
  if (!splash || splash.classList.contains("fade-out")) return;
  splash.classList.add("fade-out");
  setTimeout(() => splash.remove(), 400);
}
