#include "shell/gtk/drawn_reveal.hpp"

#include <memory>

namespace kw::shell::gtk {
namespace {

// The longest a window stays covered for a page that does not answer.
constexpr guint longest_cover_ms = 500;
// How long after the page's answer its frame may take to reach the window; when the window
// is not drawn again by then, the frame came before the answer.
constexpr guint frame_after_answer_ms = 100;

// The colour under everything the page paints.
constexpr const char* background = "return getComputedStyle(document.documentElement).backgroundColor";
// The same, once the page has drawn a frame and begun the next, so that the frame drawn holds
// what it shows now.
constexpr const char* background_when_drawn =
    "return new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(() =>"
    " drawn(getComputedStyle(document.documentElement).backgroundColor))))";

}  // namespace

struct DrawnReveal::Waiting {
  DrawnReveal* reveal;
  unsigned showing;
  bool drawn;  // asked to answer once the page has drawn
  GCancellable* gone;
};

DrawnReveal::DrawnReveal(GtkWindow* window, WebKitWebView* view)
    : window_(GTK_WINDOW(g_object_ref(window))), view_(WEBKIT_WEB_VIEW(g_object_ref(view))), gone_(g_cancellable_new()) {
  // After the window and its view have drawn, so that the view takes its frames as they come.
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw), this);
}

DrawnReveal::~DrawnReveal() {
  g_cancellable_cancel(gone_);
  g_object_unref(gone_);
  if (timer_) g_source_remove(timer_);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_unref(view_);
  g_object_unref(window_);
}

gboolean DrawnReveal::on_draw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* reveal = static_cast<DrawnReveal*>(self);
  reveal->ever_drawn_ = true;
  if (!reveal->covered_) return FALSE;
  // The first drawing since the page drew holds the page's frame, maybe only where it changed:
  // the rest of the window is drawn again too.
  if (reveal->drawn_) {
    reveal->uncover();
    return FALSE;
  }
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  gdk_cairo_set_source_rgba(cr, &reveal->background_);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void DrawnReveal::cover_until_drawn() {
  // A window never drawn has no frame of its own to show.
  if (!ever_drawn_) return;
  covered_ = true;
  drawn_ = false;
  ++showing_;
  wait(longest_cover_ms);
  ask_page(background_when_drawn, true);
}

void DrawnReveal::learn_background() { ask_page(background, false); }

void DrawnReveal::ask_page(const char* body, bool drawn) {
  webkit_web_view_call_async_javascript_function(view_, body, -1, nullptr, nullptr, nullptr, gone_, on_answer,
                                                 new Waiting{this, showing_, drawn, G_CANCELLABLE(g_object_ref(gone_))});
}

void DrawnReveal::on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
  JSCValue* answer = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool gone = g_cancellable_is_cancelled(waiting->gone);
  g_object_unref(waiting->gone);
  if (!gone && answer && jsc_value_is_string(answer)) {
    char* colour = jsc_value_to_string(answer);
    GdkRGBA parsed{};
    if (gdk_rgba_parse(&parsed, colour)) waiting->reveal->background_ = parsed;
    g_free(colour);
  }
  if (answer) g_object_unref(answer);
  // A page that is loading, or could not answer, is shown as it is.
  if (!gone && waiting->drawn) waiting->reveal->page_drawn(waiting->showing);
}

void DrawnReveal::page_drawn(unsigned showing) {
  if (showing != showing_ || !covered_) return;
  drawn_ = true;
  wait(frame_after_answer_ms);
}

void DrawnReveal::wait(guint ms) {
  if (timer_) g_source_remove(timer_);
  timer_ = g_timeout_add(ms, on_no_draw, this);
}

gboolean DrawnReveal::on_no_draw(gpointer self) {
  auto* reveal = static_cast<DrawnReveal*>(self);
  reveal->timer_ = 0;
  reveal->uncover();
  return G_SOURCE_REMOVE;
}

void DrawnReveal::uncover() {
  covered_ = false;
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

}  // namespace kw::shell::gtk
