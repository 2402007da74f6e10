#pragma once

#include <gdk/gdk.h>

namespace odb::test {

// What a reparenting window manager does to a toplevel, from a connection of
// its own: takes it into a frame window at (x, y) on the root window that
// leaves `left`, `top`, `right` and `bottom` pixels around it, and tells the
// window where it now is (a synthetic ConfigureNotify, as window managers do).
void frame_window(GdkWindow* window, int x, int y, int left, int top, int right, int bottom);

// Gives the window back to the root window at (x, y) and drops its frame.
void unframe_window(GdkWindow* window, int x, int y);

// Moves the window as a user's drag under a window manager would: not through
// the shell.
void move_window_from_outside(GdkWindow* window, int x, int y);

}  // namespace odb::test
