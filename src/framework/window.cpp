/*
 * Runs the application's GTK window, whose WebKit view shows the embedded front end, and links
 * that page with native code. run_gtk_window_mode builds the context, publishes the handle in
 * `g_app`, installs the event sink and enters the main loop; build_window connects the signals and
 * starts the page. Page calls arrive as script messages, are checked, and get their answers
 * through replies posted to the main thread, while native events travel to the page in batches.
 * GTK and WebKit belong to the main thread, so other threads reach them through post_to_main.
 */
#include "framework/window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error_text.h"
#include "core/event_json.h"
#include "core/events.h"
#include "core/json.h"
#include "core/log.h"
#include "core/main_thread_step.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "framework/internal/app_handle.h"
#include "framework/internal/bridge_script.h"
#include "framework/internal/event_batch.h"
#include "framework/internal/gl_renderer.h"
#include "framework/internal/invoke_key.h"
#include "framework/internal/main_thread.h"
#include "framework/internal/plugins.h"
#include "framework/internal/window_layer.h"
#include "framework/opener.h"

namespace vashel {

// Points to the handle that run_gtk_window_mode owns. Callbacks test it, and where needed the view
// in it, because the destroy handler clears the view while posted work may still be waiting.
AppHandle* g_app = nullptr;

// May be called from any thread, since GLib lets any thread add a source. The work runs once, in a
// later turn of the main loop, and is freed by the destroy notify, which also runs if the source
// goes away unfired. Default priority puts it level with ordinary events, not behind them as idle
// work usually is.
void post_to_main(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing thrown by posted work may unwind into GLib.
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void activate_menu_item(AppHandle& app, std::string_view id) {
    if (app.hooks.menu) app.hooks.menu(app, id);
}

namespace {

template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// For memory from GLib's allocator, which has to go back through g_free and not through delete.
struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// ---- Events: batched, one page call per main-loop turn. ----

// The batch reaches the page as a string argument that it parses as JSON: WebKit hands the
// argument over as data, so the payload is never lexed as script source.
constexpr std::string_view kDeliverBody =
    "return window.__VASHEL_IPC__ && window.__VASHEL_IPC__.deliverText(batch);";

// Two flags steer the batching: `m_scheduled` says a flush is queued, `m_in_flight` that the page
// is still running the last batch. emit() queues a flush only when neither is set, and otherwise
// just adds to the batch. Three events emitted before the flush runs thus queue one flush and
// reach the page in one call.
class WebViewEventSink : public EventSink {
  public:
    void emit(std::string_view name, Json payload) override {
        // The event is turned into text before the lock is taken, so emitters on other threads
        // wait only for the append.
        std::string text;
        append_event_json(text, name, payload);
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_batch.add(text);
            if (!m_scheduled && !m_in_flight) {
                m_scheduled = true;
                schedule = true;
            }
        }
        // Posted after the lock is released, with a bare `this`: the sink has to outlive queued
        // work. It does, as a local of run_gtk_window_mode, which ends the process without
        // returning.
        if (schedule) post_to_main([this] { flush(); });
    }

  private:
    // A batch's text lent to a GVariant without a copy; the buffer comes back for reuse.
    struct Lent {
        WebViewEventSink* sink;
        std::string text;
    };

    // Main thread. The next batch is sent when the page has run the previous one, so WebKit
    // never holds more than one batch.
    void flush() {
        auto lent = std::make_unique<Lent>(Lent{this, {}});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Cleared even if the batch turns out to be empty; otherwise later emits would wait
            // for a flush that is no longer queued.
            m_scheduled = false;
            if (m_batch.empty()) return;
            lent->text = m_batch.take();
            m_in_flight = true;
        }
        // Without a view the batch is dropped, but finished() must still run: while `m_in_flight`
        // is set, emit() queues nothing more.
        if (g_app == nullptr || g_app->view == nullptr) {
            finished();
            return;
        }
        // Ownership passes to the GBytes, whose free function returns the buffer and deletes the
        // object. The data pointer is taken from the heap object after its text is in place, since
        // moving a short string changes the address of its characters.
        Lent* raw = lent.release();
        GBytes* bytes = g_bytes_new_with_free_func(
            raw->text.data(), raw->text.size(),
            [](gpointer data) {
                auto* back = static_cast<Lent*>(data);
                back->sink->recycle(std::move(back->text));
                delete back;
            },
            raw);
        // The event writer writes valid UTF-8 without NUL bytes, and take() ends it with one.
        GVariant* batch = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
        // The variant holds its own reference to the bytes, so the text stays alive until the
        // variant is gone.
        g_bytes_unref(bytes);
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        // The key is the name under which the script body receives its argument, so it has to
        // match `batch` in kDeliverBody. The entry takes over the floating variant, which is why
        // that is not released here.
        g_variant_builder_add(&arguments, "{sv}", "batch", batch);
        webkit_web_view_call_async_javascript_function(
            g_app->view, kDeliverBody.data(), static_cast<gssize>(kDeliverBody.size()),
            g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                // A script error and a normal result are treated alike. Either way the batch is
                // over, and without the call to finished() delivery would stop for good.
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(object), result, &error);
                if (value != nullptr) g_object_unref(value);
                if (error != nullptr) g_error_free(error);
                static_cast<WebViewEventSink*>(data)->finished();
            },
            this);
    }

    // Called from the bytes' free function at whatever moment the last reference goes. It takes
    // the lock, so those bytes must not be released by code that already holds `m_mutex`.
    void recycle(std::string buffer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_batch.recycle(std::move(buffer));
    }

    // Events added while the page was busy had no flush queued by emit(), so it is queued here;
    // otherwise they would wait until another event happened to come.
    void finished() {
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_in_flight = false;
            if (!m_batch.empty() && !m_scheduled) {
                m_scheduled = true;
                schedule = true;
            }
        }
        if (schedule) post_to_main([this] { flush(); });
    }

    // Guards the three members below, as events may be emitted on any thread while the flush runs
    // on the main thread.
    std::mutex m_mutex;
    EventBatch m_batch;
    bool m_scheduled = false;
    bool m_in_flight = false;
};

// ---- Our URI scheme: the embedded front end. ----

std::string request_path(std::string_view uri) {
    size_t scheme_end = uri.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t query = path.find_first_of("?#");
    if (query != std::string_view::npos) path = path.substr(0, query);
    return std::string(path);
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    if (g_app == nullptr) return;
    std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    auto served = serve_asset(g_app->context.assets, path);
    if (!served.has_value()) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes move into a heap vector owned by the GBytes, so they are not copied and live as
    // long as WebKit reads from the stream. Only this member is moved out of `served`; the content
    // type is still needed below.
    auto* bytes = new std::vector<uint8_t>(std::move(served.value().bytes));
    GBytes* body = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer data) { delete static_cast<std::vector<uint8_t>*>(data); }, bytes);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    // Read before our reference is dropped; from then on the stream's own reference keeps the
    // bytes alive.
    gint64 length = static_cast<gint64>(g_bytes_get_size(body));
    g_bytes_unref(body);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(),
                                                served.value().content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    std::string_view u(uri);
    return u.starts_with(std::string(kAppOrigin) + "/") || u == kAppOrigin;
}

// ---- The page bridge. ----

// A pending reply with the script context of its message, in which the answer is created.
struct ReplyRef {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    // Takes references of its own, because the answer may come long after the signal handler that
    // received these objects has returned.
    ReplyRef(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    ~ReplyRef() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    // A copy would release the same two references a second time; sharing goes through a
    // shared_ptr instead.
    ReplyRef(const ReplyRef&) = delete;
    ReplyRef& operator=(const ReplyRef&) = delete;
};

// `{"ok":VALUE}` or `{"err":TEXT}`; a value written as text is copied in as it stands.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                const ReplyValue& value) {
    std::string text = ok ? "{\"ok\":" : "{\"err\":";
    // Only a value already in text form has a known size. The buffer is then reserved for prefix,
    // value and closing brace, so that a large reply does not make it grow again.
    if (value.is_text()) text.reserve(text.size() + value.text.size() + 1);
    value.append_to(text);
    text.push_back('}');
    // The page gets one string holding JSON, not a script object, and has to parse it itself.
    GObjectPtr<JSCValue> js(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, js.get());
}

// Reply from any thread: the script reply is finished on the main thread.
std::function<void(bool, ReplyValue)> reply_on_main(WebKitScriptMessageReply* reply,
                                                    JSCValue* message) {
    // std::function needs a callable that can be copied and ReplyRef cannot be, so both lambdas
    // share it. It keeps reply and context alive until the posted work has run.
    auto ref = std::make_shared<ReplyRef>(reply, message);
    return [ref](bool ok, ReplyValue value) {
        post_to_main([ref, ok, value = std::move(value)] {
            send_reply(ref->reply, ref->context, ok, value);
        });
    };
}

// TRUE tells WebKit that the reply is taken care of, now or later, so each refusal below also
// sends an error and the page's promise settles. FALSE is returned only when there is no
// application handle. Key and origin are tested first, then the shape of the command, and only
// then is it dispatched.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
    AppHandle* app = g_app;
    if (app == nullptr) return FALSE;
    GCharPtr json_text(jsc_value_to_json(message, 0));
    // A message that cannot be written as JSON gives null here and is refused in the same way as a
    // wrong key.
    auto parsed = json_text ? parse_json(json_text.get()) : Expected<Json>(unexpected("no JSON"));
    const char* page = webkit_web_view_get_uri(app->view);
    // Only this run's key, only our own page in the main window's top-level frame.
    if (!parsed.has_value() || !parsed.value().is_object() || !parsed.value().contains("key") ||
        parsed.value()["key"] != app->invoke_key || !is_own_page(page) || app->label != "main") {
        // The handler already runs on the main thread, so this refusal is sent directly and not
        // through reply_on_main.
        send_reply(reply, jsc_value_get_context(message), false,
                   Json("invalid invoke key or origin"));
        return TRUE;
    }
    Json& call = parsed.value();
    if (!call.contains("cmd") || !call["cmd"].is_string()) {
        send_reply(reply, jsc_value_get_context(message), false, Json("invalid invoke message"));
        return TRUE;
    }
    std::string command = call["cmd"].get<std::string>();
    // A call without `args` is given an empty object, while an explicit null is passed on as it
    // stands.
    Json args = call.contains("args") ? call["args"] : Json::object();
    // From here on the answer goes through `respond`, which a handler may keep and call later from
    // any thread.
    auto respond = reply_on_main(reply, message);
    if (command.starts_with("plugin:")) {
        PluginCaller caller{app->label, app->label, true, page};
        // Plugin commands need a grant for this caller before they run; a refusal carries the
        // reason back to the page. Other commands skip this test and go to the application's hook.
        Status allowed = check_plugin_command(app->context.grants, command, caller);
        if (!allowed.has_value()) {
            respond(false, Json(allowed.error()));
            return TRUE;
        }
        run_plugin_command(*app, command, std::move(args), respond);
        return TRUE;
    }
    AppInvoke invoke{command, std::move(args), respond};
    // False from the hook means that it did not take the command, and only then is the answer
    // given here; a hook that returns true must respond itself. `invoke` holds a copy of
    // `respond`, so ours still works after the move.
    if (!app->hooks.invoke || !app->hooks.invoke(std::move(invoke)))
        respond(false, Json(fmt::format("Command {} not found", command)));
    return TRUE;
}

// ---- Navigation: our own pages only; external links go to the opener. ----

bool opens_externally(std::string_view uri) {
    // Each prefix includes the colon, so that a longer scheme such as `httpx:` does not match.
    return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

// An address that the grants do not allow is dropped without a message. The opener runs on its own
// thread so that a slow one cannot freeze the window, and a failure there can only be logged, as
// nobody waits for a result.
void open_externally(AppHandle& app, const std::string& uri) {
    if (!opener_url_allowed(app.context.grants, uri)) return;
    auto started = start_thread("open-uri", [uri] {
        Status opened = gio_open(uri);
        if (!opened.has_value()) log_line("vashel", opened.error());
    });
    if (!started.has_value()) log_line("vashel", started.error());
}

// TRUE means that the decision was made here; FALSE leaves other kinds, such as response
// decisions, to WebKit. The order counts: reloads are refused first because a reload of our own
// page would pass the test after it. What is neither ours nor blank never loads in the view and
// can at most go to the opener.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    std::string uri = uri_c != nullptr ? uri_c : "";
    // A reload would drop every tab while their sessions keep running natively.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Allows a plain navigation only. A request to open our own page in a new window falls through
    // to the refusal below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri.c_str())) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Embedded frames use these two addresses, and navigation decisions cover frames too, so
    // refusing them would leave such frames empty.
    if (uri == "about:blank" || uri == "about:srcdoc") {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A new-window request needs no further test, but a plain navigation must come from a user
    // gesture, so a script cannot start outside programs just by changing the location.
    if (g_app != nullptr && opens_externally(uri) &&
        (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
         webkit_navigation_action_is_user_gesture(action))) {
        open_externally(*g_app, uri);
    }
    return TRUE;
}

// ---- The web view's own context menu: editing items only. ----

bool is_editing_action(WebKitContextMenuAction action) {
    // Spelling and grammar entries count as editing, as does the placeholder shown when there are
    // no guesses. Whatever is not listed, custom entries included, falls to the default and is
    // removed.
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return true;
        default: return false;
    }
}

// Navigation items (Back, Forward, Stop, Reload) and everything else the page does not offer
// go; a menu with nothing left is not shown. Pages that open their own menu prevent this one.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // The items are collected first and removed afterwards, because a removal changes the list
    // being walked.
    std::vector<WebKitContextMenuItem*> drop;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        // Separators go as well, since the groups that they divided may no longer be there.
        if (webkit_context_menu_item_is_separator(item) ||
            !is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
            drop.push_back(item);
        }
    }
    for (WebKitContextMenuItem* item : drop)
        webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// ---- Window state and file drag-and-drop. ----

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    // Caches the latest state bits so that other code can read them without asking GTK; FALSE lets
    // further handlers see the event.
    if (g_app != nullptr) g_app->state = event->new_window_state;
    return FALSE;
}

Json drag_position(int x, int y) {
    Json p = Json::object();
    p["x"] = x;
    p["y"] = y;
    return p;
}

// The position comes from the handle, where the motion and drop handlers stored it. An event sent
// from on_drag_data thus has the last pointer position, although that callback ignores its own
// coordinates.
void emit_drag_event(const char* kind, const AppHandle& app, bool with_paths) {
    Json payload = Json::object();
    if (with_paths) payload["paths"] = app.drag_paths;
    payload["position"] = drag_position(app.drag_x, app.drag_y);
    emit_event(std::string("vashel://drag-") + kind, std::move(payload));
}

// Looks at the offered type names only. These are known throughout the drag, before any data has
// been transferred.
bool drag_has_uris(GdkDragContext* context) {
    for (GList* l = gdk_drag_context_list_targets(context); l != nullptr; l = l->next) {
        GCharPtr name(gdk_atom_name(GDK_POINTER_TO_ATOM(l->data)));
        if (name && std::strcmp(name.get(), "text/uri-list") == 0) return true;
    }
    return false;
}

// The web view requests the dragged data itself (it builds the page's DataTransfer from it);
// the paths are read from its text/uri-list reply.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer) {
    // The first motion only marks the drag as inside, because `enter` carries the paths and these
    // arrive later in on_drag_data; from the second motion on, `drag-over` is sent. FALSE on each
    // path lets the web view's own handler run too.
    AppHandle* app = g_app;
    if (app == nullptr || !drag_has_uris(context)) return FALSE;
    app->drag_x = x;
    app->drag_y = y;
    if (!app->drag_inside) {
        app->drag_inside = true;
        return FALSE;
    }
    emit_event("vashel://drag-over", [&] {
        Json payload = Json::object();
        payload["position"] = drag_position(x, y);
        return payload;
    }());
    return FALSE;
}

void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                  gpointer) {
    // Replies for other data types also arrive here and are skipped. What a file list leads to
    // depends on the state: a waiting drop is completed, a first list is announced as `enter`, and
    // a repeated one only refreshes the stored paths.
    AppHandle* app = g_app;
    if (app == nullptr || !app->drag_inside) return;
    GCharPtr target(gdk_atom_name(gtk_selection_data_get_target(data)));
    if (!target || std::strcmp(target.get(), "text/uri-list") != 0) return;
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> paths;
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) {
        GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
        if (path) paths.push_back(utf8_lossy(path.get()));
    }
    g_strfreev(uris);
    // Has to be read before the next line replaces the old list.
    bool first = app->drag_paths.empty();
    app->drag_paths = std::move(paths);
    if (app->drop_pending) {
        app->drop_pending = false;
        emit_drag_event("drop", *app, true);
        app->drag_inside = false;
        app->drag_paths.clear();
    } else if (first) {
        emit_drag_event("enter", *app, true);
    }
}

// If the paths are already here, the drop is announced at once. Otherwise `drop_pending` makes
// on_drag_data announce it when they come. Both ways end by clearing `drag_inside` and the paths,
// ready for the next drag.
gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer) {
    AppHandle* app = g_app;
    if (app == nullptr || !drag_has_uris(context)) return FALSE;
    app->drag_x = x;
    app->drag_y = y;
    if (!app->drag_paths.empty()) {
        emit_drag_event("drop", *app, true);
        app->drag_inside = false;
        app->drag_paths.clear();
    } else {
        app->drop_pending = true;
    }
    return FALSE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
    // GTK sends a leave before every drop: decide on the next turn whether it was a real leave.
    post_to_main([] {
        AppHandle* app = g_app;
        // By this turn a drop has either cleared `drag_inside` or set `drop_pending`, and both end
        // here, so only a real leave gets past this line.
        if (app == nullptr || !app->drag_inside || app->drop_pending) return;
        app->drag_inside = false;
        app->drag_paths.clear();
        emit_event("vashel://drag-leave", Json());
    });
}

// ---- Building the window. ----

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
    // Expects tightly packed RGBA with 8 bits a channel: a 32 x 32 icon needs exactly 32 * 32 * 4
    // = 4096 bytes. The cast widens the product before it is multiplied. Null tells the caller to
    // go without an icon.
    if (icon.rgba.size() != size_t(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
    // The pixels are not copied: the pixbuf reads the icon's own memory, so `icon` must outlive
    // it. build_window passes the one in the application context.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// The window and the web view show this colour until the page paints.
void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& color) {
    GdkRGBA rgba;
    // A colour that GDK cannot parse leaves window and view as they are. The test comes first
    // because the same text is put into the CSS rule below.
    if (!gdk_rgba_parse(&rgba, color.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    std::string rule = fmt::format("window {{ background-color: {}; }}", color);
    if (!gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) return;
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// ---- The GL implementation's name for the page. ----

// Once the page's load is committed and the display has answered; where the display could not
// be asked, probed once the page has loaded (so that start-up is not held up by a context).
void tell_page_gl_renderer(AppHandle& app) {
    // Called after the load steps and after the display's answer, which can come in either order;
    // the call that finds the last condition met gets through. `told` keeps it from happening
    // twice.
    auto& gl = app.gl;
    if (gl.told || !gl.answered || !gl.committed || app.view == nullptr) return;
    if (!gl.name) {
        if (!gl.loaded) return;
        gl.name = probed_gl_renderer_name();
    }
    gl.told = true;
    // `told` is already set, so an empty name settles the matter without sending a script.
    if (gl.name->empty()) return;
    std::string script = gl_renderer_script(*gl.name);
    webkit_web_view_evaluate_javascript(app.view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (g_app == nullptr) return;
    if (event == WEBKIT_LOAD_COMMITTED) g_app->gl.committed = true;
    if (event == WEBKIT_LOAD_FINISHED) g_app->gl.loaded = true;
    // Both steps matter: the commit is enough when the name is known, the finish is needed when it
    // must be probed. The work is posted so that a probe does not run inside WebKit's signal.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        post_to_main([] {
            if (g_app != nullptr) tell_page_gl_renderer(*g_app);
        });
    }
}

// WebKit gives a custom scheme no special standing by itself. Registered as secure, its resources
// do not count as mixed content; registered as CORS-enabled, it can be used for requests that
// follow the CORS rules, such as fetch.
void on_uri_scheme_security(WebKitWebContext* context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string scheme(kUriScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// The page's start-up code runs once or a few hundred times, which the script engine's default
// thresholds already compile to machine code (with its profiling data) that then sits unused: a
// function is compiled after ten times as many runs, which the terminal's hot paths reach within
// milliseconds while start-up code mostly stays interpreted (about 4 MiB less in the web
// process). The web process takes them from the environment it is started with, so they are set
// only while the page's load starts it (shells and tools started later do not inherit them);
// values the user set are kept.
class ScriptEngineThresholds {
  public:
    ScriptEngineThresholds() {
        for (Option& option : m_options) {
            if (::getenv(option.name) != nullptr) continue;
            option.set = ::setenv(option.name, option.value, 1) == 0;
        }
    }
    ~ScriptEngineThresholds() {
        for (const Option& option : m_options) {
            if (option.set) ::unsetenv(option.name);
        }
    }
    // A copy would unset the variables at the end of its own life, while the original still needs
    // them.
    ScriptEngineThresholds(const ScriptEngineThresholds&) = delete;
    ScriptEngineThresholds& operator=(const ScriptEngineThresholds&) = delete;

  private:
    struct Option {
        const char* name;
        const char* value;
        // True only where this object set the variable, so the destructor leaves alone what was
        // there before. A failed setenv also leaves it false.
        bool set = false;
    };
    Option m_options[2] = {{"JSC_thresholdForJITAfterWarmUp", "5000"},
                           {"JSC_thresholdForJITSoon", "1000"}};
};

// Builds the first window marked `create` and passes over any later ones; having none is the only
// error returned. The order counts: the URI scheme, message handler and bridge script must be in
// place before the load starts, because the page gets its files through the first and calls native
// code through the others.
Status build_window(AppHandle& app) {
    const WindowSettings* settings = nullptr;
    for (const WindowSettings& w : app.context.description.app.windows) {
        if (w.create) {
            settings = &w;
            break;
        }
    }
    if (settings == nullptr) return unexpected("the application description lists no window");
    // on_script_message accepts calls only when this label is `main`.
    app.label = settings->label;

    WebKitWebContext* context = webkit_web_context_get_default();
    on_uri_scheme_security(context);
    webkit_web_context_register_uri_scheme(context, std::string(kUriScheme).c_str(),
                                           serve_scheme_request, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after `::` selects a handler by name, so it must be the same text as
    // kMessageHandler. The signal is connected before the handler is registered, so that no
    // message finds it without a listener.
    g_signal_connect(content, "script-message-with-reply-received::vashel",
                     G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kMessageHandler).c_str(), nullptr);

    // The answer may come before the view exists or after the page has loaded;
    // tell_page_gl_renderer copes with both. Without a name the flag is set all the same, which
    // allows the later probe.
    ask_gl_renderer_name([](std::optional<std::string> name) {
        if (g_app == nullptr) return;
        g_app->gl.answered = true;
        g_app->gl.name = std::move(name);
        tell_page_gl_renderer(*g_app);
    });
    // The script carries this run's key and runs before the page's own scripts, so they find the
    // bridge ready. It goes into the top frame alone, so embedded frames are not given the key
    // here.
    std::string script = bridge_script(app.invoke_key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // Both properties can be set only at construction, which is why the view is made with
    // g_object_new and not changed afterwards.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    // A plain pointer without a reference of its own: the window takes over the view when it is
    // added as a child below, and the destroy handler clears the pointer.
    app.view = WEBKIT_WEB_VIEW(view);
    WebKitSettings* web_settings = webkit_web_view_get_settings(app.view);
    webkit_settings_set_enable_javascript(web_settings, !settings->javascript_disabled);
    webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);
    webkit_settings_set_enable_developer_extras(web_settings, settings->devtools.value_or(false));
    webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
    // Page console lines on standard output, for developers and the window tests.
    if (const char* console = std::getenv("VASHEL_WEBVIEW_CONSOLE"); console && *console == '1')
        webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
    if (settings->user_agent)
        webkit_settings_set_user_agent(web_settings, settings->user_agent->c_str());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    // With this setting off, no native drag events are sent and the web view's own handling goes
    // on as before.
    if (settings->drag_drop_enabled) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    }
    // The page starts loading (and the web process starting) while the window is made.
    std::string url = fmt::format("{}/{}", kAppOrigin, settings->url);
    {
        ScriptEngineThresholds thresholds;
        webkit_web_view_load_uri(app.view, url.c_str());
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    app.window = GTK_WINDOW(window);
    gtk_window_set_title(app.window, settings->title.c_str());
    gtk_window_set_default_size(app.window, static_cast<int>(settings->width),
                                static_cast<int>(settings->height));
    // One given limit is enough to set the hint; the other is passed as 0, so a minimum width of
    // 800 alone gives 800 x 0.
    if (settings->min_width || settings->min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(settings->min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings->min_height.value_or(0));
        gtk_window_set_geometry_hints(app.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(app.window, settings->resizable);
    gtk_window_set_decorated(app.window, settings->decorations);
    app.decorated = settings->decorations;
    if (settings->maximized) gtk_window_maximize(app.window);
    if (settings->center) gtk_window_set_position(app.window, GTK_WIN_POS_CENTER);
    // An empty or inconsistent icon gives null and is skipped. The window keeps its own reference,
    // so ours is dropped at once.
    if (GdkPixbuf* icon = icon_pixbuf(app.context.default_icon)) {
        gtk_window_set_icon(app.window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         // The pointers are cleared before the loop is told to stop, because work
                         // already posted may still run and tests the view before using it.
                         if (g_app != nullptr) {
                             g_app->window = nullptr;
                             g_app->view = nullptr;
                         }
                         gtk_main_quit();
                     }),
                     nullptr);

    // Done before the window is shown, so that no other colour appears first.
    if (settings->background_color) apply_background(window, app.view, *settings->background_color);
    gtk_container_add(GTK_CONTAINER(window), view);

    if (settings->visible) gtk_widget_show_all(window);
    if (settings->focus) gtk_window_present(app.window);
    return {};
}

// Builds the description on a thread of its own with an 8 MiB stack.
std::optional<ApplicationContext> build_context_on_big_stack(
    const std::function<ApplicationContext()>& build) {
    // Lives on this function's stack and is shared with the thread by pointer, which works because
    // the join below comes before the return.
    struct Job {
        const std::function<ApplicationContext()>* build;
        std::optional<ApplicationContext> result;
    } job{&build, std::nullopt};
    // Plain pthreads are used because std::thread has no way to set a stack size.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            // An exception that left the thread's entry function would end the process, so it
            // becomes an empty result, which the caller reports as a failed start.
            try {
                j->result = (*j->build)();
            } catch (...) {
                j->result.reset();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    // pthread functions return their error code and do not set errno, so the text is made from
    // `rc`.
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     os_error_text(rc).c_str());
        std::fflush(stderr);
        ::_exit(101);
    }
    // The join also makes the thread's write to `job.result` visible here, so no lock is needed.
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

// `_exit` runs no exit handlers and flushes no streams, hence the flush by hand before it.
[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    ::_exit(101);
}

}  // namespace

// Each path ends in `_exit`, so the handle and the sink, both locals, last as long as the process,
// and the pointers given out to them stay valid. The sink and `g_app` are set before build_window,
// because the callbacks it connects and the setup hook after it depend on them.
int run_gtk_window_mode(int argc, char** argv, WindowHooks hooks) {
    auto app = std::make_unique<AppHandle>();
    auto key = make_invoke_key();
    if (!key.has_value()) fail_start(key.error());
    app->invoke_key = key.value();
    // Copied before GTK starts, because gtk_init_with_args removes the options that it recognises
    // from `argv`.
    for (int i = 0; i < argc; ++i)
        app->argv.emplace_back(argv[i]);
    app->hooks = std::move(hooks);

    if (!app->hooks.build_context)
        fail_start("the generated application context failed during creation");
    auto context = build_context_on_big_stack(app->hooks.build_context);
    if (!context) fail_start("the generated application context failed during creation");
    app->context = std::move(*context);

    GError* error = nullptr;
    // Unlike gtk_init, which ends the program when no display can be opened, this returns and lets
    // the failure be reported in our own words. The error may still be null then, hence the
    // fallback text.
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        std::string cause = error != nullptr ? error->message : "cannot open display";
        if (error != nullptr) g_error_free(error);
        fail_start("error while running the application: " + cause);
    }
    g_set_prgname(app->context.description.identifier.c_str());
    g_set_application_name(app->context.description.product_name.c_str());

    g_app = app.get();
    set_main_thread_poster(post_to_main);
    WebViewEventSink sink;
    set_event_sink(&sink);
    Status built = build_window(*app);
    if (!built.has_value()) fail_start("error while running the application: " + built.error());
    if (app->hooks.setup) app->hooks.setup(*app);
    gtk_main();
    // The process ends with the loop: no teardown of sessions, tunnels or workers.
    if (app->hooks.before_exit) app->hooks.before_exit();
    // `_exit` skips the flush of a normal exit, so all open output streams are written out here.
    std::fflush(nullptr);
    ::_exit(0);
}

}  // namespace vashel
