#pragma once

#include <gdk/gdk.h>

namespace odb::platform::gtk {

// True for an event on a toplevel saying the frame around it may have changed:
// a window manager took it into a frame of its own or let it go
// (ReparentNotify), or announced new frame extents (_NET_FRAME_EXTENTS).
// Kept apart: the X11 headers' macros clash with ordinary names.
bool announces_new_frame(GdkXEvent* native_event);

}  // namespace odb::platform::gtk
