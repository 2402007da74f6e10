#include "x_work_area.h"

// Before the X11 headers, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace odb::test {

void announce_work_area(int x, int y, int width, int height) {
    // One connection for the process: the window manager's check window
    // lives as long as it does.
    static Display* display = XOpenDisplay(nullptr);
    static Window check = None;
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    if (check == None) {
        check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        for (Window holder : {root, check})
            XChangeProperty(display, holder, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check), 1);
        const Atom supported[] = {atom("_NET_WORKAREA")};
        XChangeProperty(display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported), 1);
    }
    const long area[] = {x, y, width, height};
    XChangeProperty(display, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display, False);
}

}  // namespace odb::test
