#pragma once

#include <gdk/gdk.h>

namespace odb::platform::gtk {

// True for a root-window event saying the desktop's work area changed (a panel
// or dock came, went or moved). Kept apart: the X11 headers' macros clash with
// ordinary names.
bool announces_new_work_area(GdkXEvent* native_event);

}  // namespace odb::platform::gtk
