/*
 * Builds the JavaScript that links a page to the native side. bridge_script puts the invoke key
 * into a fixed script, which gives the page functions to call commands and to listen for events,
 * and also handles window dragging and links meant for outside. gl_renderer_script makes a second,
 * small script that hands the renderer name to the object the first one installed, so it has an
 * effect only after that one has run.
 */
#include "framework/internal/bridge_script.h"

#include "core/json.h"

namespace vashel {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (location.protocol !== "vashel:" || window.top !== window || window.__VASHEL__) return;
  const KEY = "@@KEY@@";
  let glRenderer = null;
  const channel = window.webkit.messageHandlers.vashel;
  const post = channel.postMessage.bind(channel);

  function invoke(cmd, args) {
    const message = { key: KEY, cmd: String(cmd), args: args === undefined ? {} : args };
    return post(message).then(function (text) {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "ok")) return reply.ok;
      throw reply.err;
    });
  }

  // Handlers by event name, then by listener id.
  const listeners = new Map();
  let nextId = 1;

  function unlisten(event, id) {
    const named = listeners.get(String(event));
    if (named) {
      named.delete(id);
      if (named.size === 0) listeners.delete(String(event));
    }
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function listen(event, handler) {
    const id = nextId++;
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      return function () { return unlisten(event, id); };
    });
  }

  // A handler the native side calls by id, with one payload (a menu item's action).
  function callback(fn) {
    const id = nextId++;
    const name = "vashel://callback/" + id;
    listeners.set(name, new Map([[id, function (e) { fn(e.payload); }]]));
    return id;
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  function deliver(batch) {
    for (let i = 0; i < batch.length; i++) {
      const name = batch[i][0];
      const payload = batch[i][1];
      const named = listeners.get(name);
      if (!named) continue;
      named.forEach(function (handler, id) {
        try { handler({ event: name, id: id, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  }

  // A batch as the window sends it: the JSON text of an array of [name, payload] pairs.
  function deliverText(text) {
    deliver(JSON.parse(text));
  }

  function setGlRenderer(name) {
    if (typeof name === "string") glRenderer = name;
  }

  Object.defineProperty(window, "__VASHEL_IPC__", {
    value: Object.freeze({ deliverText: deliverText, setGlRenderer: setGlRenderer }),
  });
  Object.defineProperty(window, "__VASHEL__", {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      callback: callback,
      emit: emit,
      get glRenderer() { return glRenderer; },
    }),
  });

  // A press on a drag region moves the window once the pointer moves with the button held, so
  // that a double click stays with the page and toggles maximize.
  let pressed = null;
  document.addEventListener("mousedown", function (e) {
    pressed = null;
    if (e.button !== 0 || e.defaultPrevented) return;
    const region = e.target instanceof Element ? e.target.closest("[data-drag-region]") : null;
    if (!region || e.target.closest("button, a, input, select, textarea")) return;
    e.preventDefault();
    if (e.detail === 2) invoke("plugin:window|internal_toggle_maximize").catch(function () {});
    else pressed = { x: e.screenX, y: e.screenY };
  });
  document.addEventListener("mousemove", function (e) {
    if (!pressed) return;
    if ((e.buttons & 1) === 0) {
      pressed = null;
      return;
    }
    if (Math.abs(e.screenX - pressed.x) + Math.abs(e.screenY - pressed.y) < 4) return;
    pressed = null;
    invoke("plugin:window|start_dragging").catch(function () {});
  });
  document.addEventListener("mouseup", function () { pressed = null; });

  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";

}  // namespace

// The key lands inside a double-quoted JavaScript string without escaping, so it must not contain
// quotes, backslashes or line breaks.
std::string bridge_script(std::string_view invoke_key) {
    std::string script(kScript);
    constexpr std::string_view kMarker = "@@KEY@@";
    // Replaces the first marker only, and the script has just one. If the marker were renamed in
    // the script alone, find would return npos and replace would throw std::out_of_range.
    script.replace(script.find(kMarker), kMarker.size(), invoke_key);
    return script;
}

std::string gl_renderer_script(std::string_view name) {
    // The && makes this a no-op in a page where the bridge did not install itself. Dumping the
    // name as JSON adds the quotes and escapes it: a name A "B" becomes "A \"B\"", so it cannot
    // break the statement.
    return "window.__VASHEL_IPC__&&window.__VASHEL_IPC__.setGlRenderer(" +
           dump_compact(Json(std::string(name))) + ");";
}

}  // namespace vashel
