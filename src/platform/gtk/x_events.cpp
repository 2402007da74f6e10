/*
 * Classifies raw X events that GDK filters, by event type and by property atom, resolving atom
 * names through the default GDK display on each call. None of the functions checks which window an
 * event came on, so the caller's filter decides that. Without a default display, only a
 * ReparentNotify can be reported.
 */
#include "platform/gtk/x_events.h"

#include <string>

#include <gdk/gdkx.h>

namespace odb::platform::gtk {

bool announces_new_work_area(GdkXEvent* native_event) {
    const auto* event = static_cast<const XEvent*>(native_event);
    GdkDisplay* display = gdk_display_get_default();
    if (event->type != PropertyNotify || !display)
        return false;
    const Atom changed = event->xproperty.atom;
    if (changed == gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA"))
        return true;
    // GTK's own per-monitor work areas, read before _NET_WORKAREA.
    const std::string gtk_work_areas =
        "_GTK_WORKAREAS_D" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
    return changed == gdk_x11_get_xatom_by_name_for_display(display, gtk_work_areas.c_str());
}

// ReparentNotify needs no atom, so it is answered before the display is looked up and holds even
// without a default display.
bool announces_new_frame(GdkXEvent* native_event) {
    const auto* event = static_cast<const XEvent*>(native_event);
    if (event->type == ReparentNotify)
        return true;
    GdkDisplay* display = gdk_display_get_default();
    return event->type == PropertyNotify && display &&
           event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS");
}

bool announces_new_stacking(GdkXEvent* native_event) {
    const auto* event = static_cast<const XEvent*>(native_event);
    GdkDisplay* display = gdk_display_get_default();
    return event->type == PropertyNotify && display &&
           event->xproperty.atom == gdk_x11_get_xatom_by_name_for_display(display, "_NET_CLIENT_LIST_STACKING");
}

}  // namespace odb::platform::gtk
