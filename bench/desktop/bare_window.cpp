// A bare WebKitGTK window: a GTK 4 application window of the application's first size
// holding one web view with a short page of text, and nothing else. bench/desktop
// measures the application's first paint and settle time against it.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>

namespace {

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>body{font:14px system-ui,sans-serif;background:#f6f6f4;color:#1a1a18;margin:24px}
h1{font-size:24px}p{color:#6b6b66}</style></head>
<body><h1>A bare web view</h1><p>A window with one web view and a short page, to compare start-up with.</p>
<button>Start</button></body></html>)";

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

void activate(GtkApplication* app, gpointer) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "bare web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 820, 560);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    // Not unique: every start is its own window, as each measured start must be.
    std::unique_ptr<GtkApplication, ObjectUnref> app(
        gtk_application_new("org.example.BareWebView", G_APPLICATION_NON_UNIQUE));
    g_signal_connect(app.get(), "activate", G_CALLBACK(activate), nullptr);
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}
