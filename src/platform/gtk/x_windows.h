#pragma once

// What the GTK shell asks of the X server and the window manager beyond
// GDK. Kept apart: the X11 headers' macros clash with ordinary names.
#include <gdk/gdk.h>

#include <vector>

namespace odb::platform::gtk {

// The window manager's windows, bottom first (_NET_CLIENT_LIST_STACKING);
// empty without a window manager that tells.
std::vector<unsigned long> window_stacking();

// The X window of a GDK window.
unsigned long x_window_of(GdkWindow* window);

// Says on a realised toplevel that it is not to get the keyboard when it is
// mapped (_NET_WM_USER_TIME 0), on the toplevel itself as well as on GDK's
// user-time window: GDK picks one by what the window manager said it
// supports, and a window manager started since may read the other.
void ask_no_keyboard_on_map(GdkWindow* window);

}  // namespace odb::platform::gtk
