/*
 * Reads and writes window-manager properties with Xlib on the default GDK display's X connection.
 * window_stacking fetches the root window's stacking list under a GDK error trap, so a failed
 * request yields an empty list rather than an X error. ask_no_keyboard_on_map writes a user time
 * of zero so the window manager does not give focus to a newly mapped window.
 */
#include "platform/gtk/x_windows.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace odb::platform::gtk {

std::vector<unsigned long> window_stacking() {
    std::vector<unsigned long> stacking;
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return stacking;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    // Asks for at most 4096 32-bit items from offset 0 and leaves the property in place; any items
    // beyond those, counted in `after`, are not fetched.
    const int status = XGetWindowProperty(
        gdk_x11_display_get_xdisplay(display), gdk_x11_get_default_root_xwindow(),
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_CLIENT_LIST_STACKING"), 0, 4096, False, XA_WINDOW,
        &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    // A property of another type or format, or none at all, leaves the list empty; any data
    // returned in those cases is still freed below.
    if (status == Success && data && format == 32 && type == XA_WINDOW) {
        // Format 32 arrives as longs.
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        stacking.assign(windows, windows + count);
    }
    if (data)
        XFree(data);
    return stacking;
}

unsigned long x_window_of(GdkWindow* window) { return gdk_x11_window_get_xid(window); }

void ask_no_keyboard_on_map(GdkWindow* window) {
    gdk_x11_window_set_user_time(window, 0);
    GdkDisplay* display = gdk_window_get_display(window);
    // Xlib takes format-32 data as an array of long, so the value is a long even where long is 64
    // bits, and exactly one item is written.
    const long never = 0;
    XChangeProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(window),
                    gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_USER_TIME"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&never), 1);
}

}  // namespace odb::platform::gtk
