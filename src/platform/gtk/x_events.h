#pragma once

// What the GTK shell reads from raw X events it filters. Kept apart: the X11
// headers' macros clash with ordinary names.
#include <gdk/gdk.h>

namespace odb::platform::gtk {

// True for a root-window event saying the desktop's work area changed (a panel
// or dock came, went or moved).
bool announces_new_work_area(GdkXEvent* native_event);

// True for an event on a toplevel saying the frame around it may have changed:
// a window manager took it into a frame of its own or let it go
// (ReparentNotify), or announced new frame extents (_NET_FRAME_EXTENTS).
bool announces_new_frame(GdkXEvent* native_event);

// True for a root-window event saying the window manager restacked its
// windows (_NET_CLIENT_LIST_STACKING).
bool announces_new_stacking(GdkXEvent* native_event);

}  // namespace odb::platform::gtk
