#pragma once

// The test's X server as a window manager sees it, from a connection of the
// test's own (no GTK): the toplevel windows on screen, and the close button
// a user clicks. Used against the shell in-process and against the real
// program alike.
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

// What a window manager sends when the user clicks a window's close button:
// WM_DELETE_WINDOW through WM_PROTOCOLS.
void click_close_button(unsigned long window);

}  // namespace odb::test
