// Brings up a web view, as the program does, and drops one text that JavaScriptCore made for
// it without freeing it, as the page bridge would without its g_free. Run under the leak
// sanitizer with lsan.supp (jsc_leak_probe.sh), that one leak must be reported and the web
// stack's own start-up must not.
#include <webkit2/webkit2.h>

namespace {

struct Probe {
  GMainLoop* loop = nullptr;
  bool dropped = false;
};

// Returns nothing of the text, and the caller frees nothing.
[[gnu::noinline]] void drop_text_of(JSCValue* value) { (void)jsc_value_to_string(value); }

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    drop_text_of(value);
    probe->dropped = true;
    g_object_unref(value);
  }
  g_main_loop_quit(probe->loop);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, "'a text of the page'", -1, nullptr, nullptr, nullptr, on_evaluated, data);
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  Probe probe{g_main_loop_new(nullptr, false)};
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &probe);
  webkit_web_view_load_html(view, "<p>probe</p>", nullptr);
  g_main_loop_run(probe.loop);
  // The window stays, as the program's do, so that what the web view holds stays reachable.
  g_main_loop_unref(probe.loop);
  return probe.dropped ? 0 : 3;
}
