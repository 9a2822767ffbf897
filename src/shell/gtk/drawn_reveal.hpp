#pragma once
// A window mapped again shows the last frame its web view drew before it was hidden until the
// page's next frame reaches it, and a hidden page draws nothing: what changed while it was
// hidden (an answer that began while the hide-all key had hidden every window) would show as
// it was first. So from each showing of a window the shell hid (a page that hides its own
// window draws what it is to open on first), the window is painted over with the
// page's own background (transparent under a compositor) until the page has drawn twice since
// and the window is drawn again after that, which WebKit asks for when the page's frame
// arrives; at most half a second for a page that does not answer. The view goes on drawing
// underneath, so that its page's frames keep coming.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kw::shell::gtk {

class DrawnReveal {
 public:
  DrawnReveal(GtkWindow* window, WebKitWebView* view);
  ~DrawnReveal();
  DrawnReveal(const DrawnReveal&) = delete;
  DrawnReveal& operator=(const DrawnReveal&) = delete;

  // The window is being hidden: the colour to cover it with when it shows again.
  void learn_background();
  // The window is being shown after it was hidden.
  void cover_until_drawn();

 private:
  struct Waiting;
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void on_answer(GObject* source, GAsyncResult* result, gpointer waiting);
  static gboolean on_no_draw(gpointer self);
  // Asks the page for its background colour, when `drawn` once it has drawn.
  void ask_page(const char* body, bool drawn);
  void page_drawn(unsigned showing);
  void wait(guint ms);
  // Drawn again without the cover.
  void uncover();

  GtkWindow* window_;
  WebKitWebView* view_;
  GCancellable* gone_;  // cancelled with the window: what the page answers later is dropped
  unsigned showing_ = 0;
  bool ever_drawn_ = false;
  bool covered_ = false;
  bool drawn_ = false;  // the page has drawn twice since the window was shown
  guint timer_ = 0;
  GdkRGBA background_{0, 0, 0, 0};  // the page's, as it last said
};

}  // namespace kw::shell::gtk
