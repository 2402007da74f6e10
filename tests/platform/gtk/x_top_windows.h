#pragma once

// The test's X server as a window manager sees it, from a connection of the
// test's own (no GTK): the toplevel windows on screen, and the close button
// a user clicks. Used against the shell in-process and against the real
// program alike.
#include <optional>
#include <string>
#include <vector>

namespace odb::test {

struct TopWindow {
    unsigned long id = 0;  // the X window
    std::string title;     // _NET_WM_NAME, else WM_NAME
    bool dialog = false;   // _NET_WM_WINDOW_TYPE_DIALOG
    long pid = 0;          // _NET_WM_PID: the process that made it; 0 when unsaid
};

// The root window's children that are viewable, bottom first.
std::vector<TopWindow> viewable_top_windows();

// Every window a window manager manages (it carries WM_STATE), mapped or
// not, at any depth: a reparenting window manager puts each into a frame.
std::vector<TopWindow> managed_windows();

// A window as it is on screen.
struct WindowPlace {
    int x = 0;  // the window's own top-left corner on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
    long wm_state = 0;                      // WM_STATE: 1 normal, 3 iconic; 0 when unset
    std::vector<std::string> net_wm_state;  // _NET_WM_STATE's atoms by name
    bool has_state(const std::string& name) const;
};
// None when the window has gone.
std::optional<WindowPlace> window_place(unsigned long window);

// The root window's child that holds the window: itself, or its frame.
unsigned long top_level_of(unsigned long window);

// Width and height of the screen.
std::pair<int, int> screen_size();

// A press and release of the left button at (x, y) of the screen, as the
// user's mouse makes them (XTest): they reach whatever window is there.
void click_at(int x, int y);

// What a pager or the title bar's button asks of the window manager: the
// window maximised (_NET_WM_STATE_MAXIMIZED_VERT and _HORZ added) or restored.
void ask_maximized(unsigned long window, bool maximized);

// Key presses and releases as the user's keyboard makes them (XTest): they
// reach the window that has the keyboard. `text` holds letters and digits;
// `key` is a keysym's name ("Return", "Escape").
void type_text(const std::string& text);
void press_key(const std::string& key);

// The root window's _NET_ACTIVE_WINDOW: the window the window manager gave
// the keyboard; 0 when unsaid.
unsigned long active_window();

// What a window manager sends when the user clicks a window's close button:
// WM_DELETE_WINDOW through WM_PROTOCOLS.
void click_close_button(unsigned long window);

}  // namespace odb::test
