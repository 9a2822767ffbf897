// The reference of the desktop budgets: a minimal GTK + WebKitGTK program that opens the
// program's built page in three views, in frameless transparent windows of the sizes the
// program's windows have, served from a custom scheme out of the build's page folder as the
// program serves it from its compiled table. Plain WebKit defaults: a web process per view,
// the default cache model, settings and compositing policy. With --client-settings it takes
// the program's settings instead (the views related, so that they share one web process, and
// the settings of shell/gtk/web_settings.hpp), to show what the settings buy and what the
// program adds on top.
//
// Usage: kw_webkit_reference <page folder> [--client-settings]. Runs until killed; prints
// "loaded" on standard output once the three pages have loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/gtk/web_settings.hpp"

namespace {

std::string folder;

const char* mime_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = nullptr;
  gsize length = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((folder + (path == "/" ? "/index.html" : path)).c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime_of(path));
  g_object_unref(stream);
}

struct Record {
  const char* title;
  int x, y, width, height;
};
constexpr Record records[] = {
    {"Reference 1", 60, 60, 880, 480},
    {"Reference 2", 60, 312, 880, 520},
    {"Reference 3", 60, 120, 880, 560},
};

int loaded = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || ++loaded != 3) return;
  std::puts("loaded");
  std::fflush(stdout);
}

WebKitWebView* new_view(WebKitWebView* related, bool client_settings) {
  if (!client_settings) return WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_settings_new();
  kw::shell::gtk::apply_small_page_settings(settings);
  auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <page folder> [--client-settings]\n", argv[0]);
    return 2;
  }
  folder = argv[1];
  const bool client_settings = argc > 2 && std::strcmp(argv[2], "--client-settings") == 0;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (client_settings) kw::shell::gtk::apply_small_page_context(context);
  webkit_web_context_register_uri_scheme(context, "kwref", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kwref");

  WebKitWebView* first = nullptr;
  for (const auto& r : records) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), r.title);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    WebKitWebView* view = new_view(first, client_settings);
    if (!first) first = view;
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_window_set_default_size(GTK_WINDOW(window), r.width, r.height);
    gtk_window_move(GTK_WINDOW(window), r.x, r.y);
    webkit_web_view_load_uri(view, "kwref://localhost/index.html");
    gtk_widget_show_all(window);
  }
  gtk_main();
}
