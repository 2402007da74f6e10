/*
 * Reads the X server's windows and their properties from its own connection, opened on first use,
 * and sends pointer, keyboard and window-manager requests from it. Every property reader follows
 * one pattern: XGetWindowProperty with an expected type, checks of the returned format and count,
 * then XFree of the buffer. Calls that walk windows which may vanish run under IgnoredXErrors, so
 * a window destroyed mid-walk yields an empty or missing result rather than Xlib's default error
 * handling. Input is faked with XTest, and each sending call ends with XSync.
 */
#include "x_top_windows.h"

// Before the X11 headers, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace odb::test {
namespace {

Display* connection() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// A window may go between the listing and the look at it: its BadWindow is
// no failure. Xlib's handler is the process's, GDK's too, so it is swapped
// only for the calls of this file.
class IgnoredXErrors {
public:
    // The handler returns 0, so every X error raised while this object lives is dropped.
    explicit IgnoredXErrors(Display* display)
        : display_(display), previous_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoredXErrors() {
        // Syncing first makes the server report errors of requests still queued while the
        // do-nothing handler is installed; restoring first would hand them to the previous
        // handler.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredXErrors(const IgnoredXErrors&) = delete;
    IgnoredXErrors& operator=(const IgnoredXErrors&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

std::string title_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // Reads up to 1024 32-bit units, 4096 bytes of UTF-8; a longer title is cut there.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    // WM_NAME is read only when _NET_WM_NAME is absent, of another format, or empty.
    if (!title.empty())
        return title;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

bool is_dialog(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool dialog = false;
    const Atom wanted = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    // A window may list several types, at most 32 read here; it counts as a dialog if any of them
    // is the dialog type.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), 0, 32, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            dialog = dialog || atoms[i] == wanted;
    }
    if (data)
        XFree(data);
    return dialog;
}

long pid_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
        pid = *reinterpret_cast<const long*>(data);
    if (data)
        XFree(data);
    return pid;
}

long wm_state_of(Display* display, Window window) {
    const Atom wm_state = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = 0;
    // WM_STATE is typed by its own atom; its first of two values is the state, so a state of 0
    // means unset or withdrawn alike.
    if (XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && count >= 1)
        state = *reinterpret_cast<const long*>(data);
    if (data)
        XFree(data);
    return state;
}

std::vector<std::string> net_wm_state_of(Display* display, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    // Up to 64 atoms are read; an atom whose name cannot be fetched is skipped.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i)
            if (char* name = XGetAtomName(display, atoms[i])) {
                names.emplace_back(name);
                XFree(name);
            }
    }
    if (data)
        XFree(data);
    return names;
}

void collect_managed(Display* display, Window window, std::vector<TopWindow>& found) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window that has gone yields nothing and stops this branch of the walk.
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    for (unsigned int i = 0; i < count; ++i) {
        // A window with a nonzero WM_STATE is a client, and its subtree is not searched; any other
        // window, such as a frame, is descended into, so clients are found at any depth.
        if (wm_state_of(display, children[i]) != 0)
            found.push_back({children[i], title_of(display, children[i]), is_dialog(display, children[i]),
                             pid_of(display, children[i])});
        else
            collect_managed(display, children[i], found);
    }
    if (children)
        XFree(children);
}

}  // namespace

bool WindowPlace::has_state(const std::string& name) const {
    return std::ranges::find(net_wm_state, name) != net_wm_state.end();
}

std::vector<TopWindow> managed_windows() {
    std::vector<TopWindow> found;
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return found;
    IgnoredXErrors ignored(display);
    collect_managed(display, DefaultRootWindow(display), found);
    return found;
}

std::optional<WindowPlace> window_place(unsigned long window) {
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return std::nullopt;
    IgnoredXErrors ignored(display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    WindowPlace place;
    Window child = 0;
    // Translating the window's (0, 0) to the root gives its own top-left on screen through any
    // frames above it; the x and y in its attributes are relative to its parent.
    if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &place.x, &place.y, &child))
        return std::nullopt;
    place.width = attributes.width;
    place.height = attributes.height;
    place.viewable = attributes.map_state == IsViewable;
    place.wm_state = wm_state_of(display, window);
    place.net_wm_state = net_wm_state_of(display, window);
    return place;
}

unsigned long top_level_of(unsigned long window) {
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return 0;
    IgnoredXErrors ignored(display);
    Window current = window;
    for (;;) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        // Climbs parent by parent and stops below the root: a client in a frame under the root
        // yields the frame, a window directly under the root yields itself, and a failed query
        // yields 0.
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
}

std::pair<int, int> screen_size() {
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return {0, 0};
    // The default screen's size, which spans every monitor the server shows.
    return {DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
}

void click_at(int x, int y) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(display, &event_base, &error_base, &major, &minor));
    // The pointer moves first so that the press and release land at (x, y); CurrentTime sends each
    // event without delay.
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XTestFakeButtonEvent(display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    XSync(display, False);
}

namespace {
void press_and_release(Display* display, KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display, symbol);
    // A keysym absent from the keyboard map has keycode 0; this records a non-fatal failure naming
    // the keysym.
    EXPECT_NE(code, 0) << XKeysymToString(symbol);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
}
}  // namespace

void type_text(const std::string& text) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    // Each character is looked up by its own name as a keysym, so "a" for 'a' and "7" for '7';
    // that holds for letters and digits only.
    for (char c : text)
        press_and_release(display, XStringToKeysym(std::string(1, c).c_str()));
    XSync(display, False);
}

void press_key(const std::string& key) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    const KeySym symbol = XStringToKeysym(key.c_str());
    // An unknown keysym name stops the test here, before any key event is sent.
    ASSERT_NE(symbol, static_cast<KeySym>(NoSymbol)) << key;
    press_and_release(display, symbol);
    XSync(display, False);
}

unsigned long active_window() {
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return 0;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long active = 0;
    // Read from the root window; stays 0 when the property is unset, as without a window manager.
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0,
                           1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
        active = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return active;
}

std::vector<TopWindow> viewable_top_windows() {
    std::vector<TopWindow> found;
    Display* display = connection();
    EXPECT_NE(display, nullptr);
    if (!display)
        return found;
    IgnoredXErrors ignored(display);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // The root's children come bottom first in stacking order, which the result keeps.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // Children that have gone or are unmapped or unviewable are skipped.
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        found.push_back({children[i], title_of(display, children[i]), is_dialog(display, children[i]),
                         pid_of(display, children[i])});
    }
    if (children)
        XFree(children);
    return found;
}

void ask_maximized(unsigned long window, bool maximized) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    IgnoredXErrors ignored(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    // The EWMH layout of a _NET_WM_STATE request: the action in l[0], up to two state atoms in
    // l[1] and l[2], changed together.
    event.xclient.data.l[0] = maximized ? 1 : 0;  // _NET_WM_STATE_ADD, _REMOVE
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 2;  // a pager's request, not the application's
    // Sent to the root with the substructure masks, which reaches the window manager through its
    // redirect selection on the root.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
}

void click_close_button(unsigned long window) {
    Display* display = connection();
    ASSERT_NE(display, nullptr);
    IgnoredXErrors ignored(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // l[0] names the protocol and l[1] carries its timestamp.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask, X delivers the event to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

}  // namespace odb::test
