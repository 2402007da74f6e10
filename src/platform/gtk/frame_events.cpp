/*
 * Classifies a raw X event: a ReparentNotify always counts, while a PropertyNotify counts only
 * when its atom is _NET_FRAME_EXTENTS on the default display.
 */
#include "platform/gtk/frame_events.h"

#include <gdk/gdkx.h>

namespace odb::platform::gtk {

bool announces_new_frame(GdkXEvent* native_event) {
    const auto* event = static_cast<const XEvent*>(native_event);
    if (event->type == ReparentNotify)
        return true;
    GdkDisplay* display = gdk_display_get_default();
    return event->type == PropertyNotify && display &&
           event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
}

}  // namespace odb::platform::gtk
