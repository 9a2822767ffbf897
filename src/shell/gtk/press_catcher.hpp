#pragma once
// A window that hides, shrinks or moves away from under a pointer that stays where it is
// uncovers whatever lies beneath. When a press in the program just did that (a close button,
// a delete that empties the answer, a menu's last item), the second press of the same
// double-click would land there, in another program: in an interview, a click into the call.
// For the rest of the double-click interval an invisible, input-only window over the
// uncovered part under the pointer takes those presses, and they go nowhere.
#include <gtk/gtk.h>

namespace kw::shell::gtk {

// Called before a window of ours that covers `before` comes to cover only `after` (empty when
// it hides); both in logical screen pixels. `toplevel` is that window, for the server's time.
void catch_presses_uncovered(GtkWidget* toplevel, const GdkRectangle& before, const GdkRectangle& after);

// A window of ours now covers `area`: presses there are its own again.
void release_presses_over(const GdkRectangle& area);

}  // namespace kw::shell::gtk
