// The peer of the window benchmark: a bare WebKitGTK window, as ours is (maximized, without
// decorations, the same dark background), showing a small page with a tile and a line of
// text in the middle, as our start-up splash does. Ends when the window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><style>
html, body { margin: 0; height: 100%; background: #101010; color: #eaedf5; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center;
       gap: 18px; font: 600 22px ui-monospace, "DejaVu Sans Mono", monospace; }
.tile { width: 64px; height: 64px; border-radius: 16px; background: #eeeeee; color: #101010;
        display: flex; align-items: center; justify-content: center; font-size: 34px; }
</style></head><body><div class="tile">W</div><div>bare web view</div></body></html>)HTML";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1058, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_maximize(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    GdkRGBA background;
    gdk_rgba_parse(&background, "#101010");
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
