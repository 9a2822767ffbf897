#pragma once
// X11 sends a window no pointer event when it moves or resizes under a pointer that stays
// still, so its page would go on showing as hovered what lay under the pointer before. After
// each such change the view is sent a motion event at the pointer's present place.
#include <gtk/gtk.h>

namespace kw::shell::gtk {

// Follows the moves and resizes of `window`, the toplevel holding `view`, and of the view
// itself, for as long as both live.
void follow_pointer_on_configure(GtkWidget* window, GtkWidget* view);

}  // namespace kw::shell::gtk
