// Minimal front end: window controls, the drag strip and the title, until the real one lands.
const bridge = window.__VASHEL__;

function invoke(cmd, args) {
  return bridge ? bridge.invoke(cmd, args || {}) : Promise.reject("no bridge");
}

function button(label, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.title = label;
  b.setAttribute("aria-label", label);
  if (className) b.className = className;
  b.addEventListener("click", onClick);
  return b;
}

async function mount() {
  const root = document.getElementById("root");
  const bar = document.createElement("div");
  bar.className = "titlebar";
  const drag = document.createElement("div");
  drag.className = "drag";
  drag.setAttribute("data-drag-region", "");
  drag.textContent = "Vashel";
  const maximize = button("Maximize", "", async () => {
    const maximized = await invoke("plugin:window|is_maximized");
    await invoke(maximized ? "plugin:window|unmaximize" : "plugin:window|maximize");
  });
  async function refresh() {
    try {
      const maximized = await invoke("plugin:window|is_maximized");
      maximize.textContent = maximized ? "Restore" : "Maximize";
      maximize.title = maximize.textContent;
      maximize.setAttribute("aria-label", maximize.textContent);
    } catch (e) {}
  }
  window.addEventListener("resize", refresh);
  bar.append(
    drag,
    button("Minimize", "", () => invoke("plugin:window|minimize")),
    maximize,
    button("Close", "close", () => invoke("plugin:window|close")),
  );
  const main = document.createElement("main");
  main.textContent = "Vashel is starting up.";
  root.append(bar, main);
  // The home tab is shown.
  invoke("plugin:window|set_title", { value: "Vashel" }).catch(() => {});
  refresh();
  const splash = document.getElementById("splash");
  if (splash) {
    splash.classList.add("fade-out");
    setTimeout(() => splash.remove(), 400);
  }
}

mount();
