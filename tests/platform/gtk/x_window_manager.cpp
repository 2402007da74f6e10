/*
 * Plays the part of a reparenting window manager on the test's X server so that a shell running
 * without one sees the same events and properties. All calls share one Xlib connection that stays
 * open for the whole process, and a process-wide map links each framed client to its frame.
 * frame_window reparents a client into a new frame and records the pair, and unframe_window uses
 * that pair to undo it. Each call ends with XSync, so the server has carried out every request
 * before the test checks anything.
 */
#include "x_window_manager.h"

// Before the X11 headers, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <map>

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace odb::test {
namespace {

// One connection for the process: the window manager's check window and the
// frames live as long as it does.
Display* connection() {
    // Opened on first use and never closed; it may be null, so every public function asserts on it
    // before making any call.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// The frame each framed window sits in.
std::map<Window, Window>& frames() {
    // Keyed by the client's XID. frame_window overwrites an earlier entry for the same client, and
    // unframe_window erases the entry.
    static std::map<Window, Window> framed;
    return framed;
}

// What a window manager sends a client whose place changed without a real
// ConfigureNotify telling it: its position on the root window.
void tell_position(Display* display, Window client, int x, int y) {
    XWindowAttributes attributes{};
    // Only the client's width and height are used from this; the event reports the client's own
    // size.
    XGetWindowAttributes(display, client, &attributes);
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = display;
    event.xconfigure.event = client;
    event.xconfigure.window = client;
    event.xconfigure.x = x;
    event.xconfigure.y = y;
    event.xconfigure.width = attributes.width;
    event.xconfigure.height = attributes.height;
    // propagate False with StructureNotifyMask sends the event to clients that selected structure
    // events on this window, such as GDK.
    XSendEvent(display, client, False, StructureNotifyMask, &event);
}

}  // namespace

void frame_window(GdkWindow* window, int x, int y, int left, int top, int right, int bottom) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    const Window client = gdk_x11_window_get_xid(window);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, client, &attributes);
    // The frame adds the margins to the client's size. For example, a 400x300 client with left 2,
    // top 30, right 2 and bottom 2 gets a 404x332 frame.
    const Window frame = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y,
                                             static_cast<unsigned>(attributes.width + left + right),
                                             static_cast<unsigned>(attributes.height + top + bottom), 0, 0, 0);
    // The client sits at (left, top) inside its frame.
    XReparentWindow(display, client, frame, left, top);
    XMapWindow(display, frame);
    frames()[client] = frame;
    // The frame's origin plus the margins: a frame at (100, 50) with left 2 and top 30 puts the
    // client at (102, 80).
    tell_position(display, client, x + left, y + top);
    XSync(display, False);
}

void unframe_window(GdkWindow* window, int x, int y) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    const Window client = gdk_x11_window_get_xid(window);
    // Reparenting back to the root comes before the frame is destroyed, because destroying a
    // window also destroys every window inside it.
    XReparentWindow(display, client, DefaultRootWindow(display), x, y);
    // A window that was never framed is only moved back to the root.
    if (auto found = frames().find(client); found != frames().end()) {
        XDestroyWindow(display, found->second);
        frames().erase(found);
    }
    tell_position(display, client, x, y);
    XSync(display, False);
}

void move_window_from_outside(GdkWindow* window, int x, int y) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    // Goes straight to the X server, so the shell learns of the move only from the events that
    // follow.
    XMoveWindow(display, gdk_x11_window_get_xid(window), x, y);
    XSync(display, False);
}

void announce_work_area(int x, int y, int width, int height) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    // Created once per process. Later calls only replace the work area.
    static Window check = None;
    const Window root = DefaultRootWindow(display);
    auto atom = [&](const char* name) { return XInternAtom(display, name, False); };
    if (check == None) {
        check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        // Both the root and the check window point to the check window, which is the pair a client
        // reads to decide that a compliant window manager is running.
        for (Window holder : {root, check})
            XChangeProperty(display, holder, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&check), 1);
        // Only _NET_WORKAREA is listed as supported.
        const Atom supported[] = {atom("_NET_WORKAREA")};
        XChangeProperty(display, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(supported), 1);
    }
    // Xlib takes format-32 property data as an array of long, so the ints are widened here.
    const long area[] = {x, y, width, height};
    XChangeProperty(display, root, atom("_NET_WORKAREA"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display, False);
}

}  // namespace odb::test
