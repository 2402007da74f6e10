/*
 * Plays a reparenting window manager against a GTK toplevel from a second X connection, opened on
 * first use. frame_window creates a borderless root-level frame sized to the client plus the four
 * margins, reparents the client into it, maps it, and sends the client a synthetic ConfigureNotify
 * with its new root position; unframe_window puts the client back on the root and destroys its
 * frame. frames() carries the client-to-frame pairing from one call to the other. Each call ends
 * with XSync so the server has acted before the test looks.
 */
#include "x_frame.h"

// Before the X11 headers, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <map>

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace odb::test {
namespace {

Display* connection() {
    // Opened once and never closed; null when no X server can be reached, which every caller
    // asserts against.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// The frame each framed window sits in.
std::map<Window, Window>& frames() {
    static std::map<Window, Window> framed;
    return framed;
}

// What a window manager sends a client whose place changed without a real
// ConfigureNotify telling it: its position on the root window.
void tell_position(Display* display, Window client, int x, int y) {
    XWindowAttributes attributes{};
    // Only the client's current width and height are taken from here; the position comes from the
    // caller.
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
    XSendEvent(display, client, False, StructureNotifyMask, &event);
}

}  // namespace

void frame_window(GdkWindow* window, int x, int y, int left, int top, int right, int bottom) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    const Window client = gdk_x11_window_get_xid(window);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, client, &attributes);
    // The frame is the client grown by its margins: a 200 x 100 client with left 4, right 4, top
    // 20, bottom 4 gets a 208 x 124 frame.
    const Window frame = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y,
                                             static_cast<unsigned>(attributes.width + left + right),
                                             static_cast<unsigned>(attributes.height + top + bottom), 0, 0, 0);
    XReparentWindow(display, client, frame, left, top);
    XMapWindow(display, frame);
    frames()[client] = frame;
    // The client's root position is the frame's plus its offset in it: a frame at (100, 50) with
    // left 4 and top 20 puts the client at (104, 70).
    tell_position(display, client, x + left, y + top);
    XSync(display, False);
}

void unframe_window(GdkWindow* window, int x, int y) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    const Window client = gdk_x11_window_get_xid(window);
    XReparentWindow(display, client, DefaultRootWindow(display), x, y);
    // A window that was never framed is only moved back onto the root; there is no frame to
    // destroy.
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
    // The request goes to the server on this file's connection, not through GDK.
    XMoveWindow(display, gdk_x11_window_get_xid(window), x, y);
    XSync(display, False);
}

}  // namespace odb::test
