#pragma once

// What a window manager does, played on the test's X server from a connection
// of the test's own, for a shell that runs without one.
#include <gdk/gdk.h>

namespace odb::test {

// What a reparenting window manager does to a toplevel: takes it into a frame
// window at (x, y) on the root window that leaves `left`, `top`, `right` and
// `bottom` pixels around it, and tells the window where it now is (a synthetic ConfigureNotify, as window managers do).
void frame_window(GdkWindow* window, int x, int y, int left, int top, int right, int bottom);

// Gives the window back to the root window at (x, y) and drops its frame.
void unframe_window(GdkWindow* window, int x, int y);

// Moves the window as a user's drag under a window manager would: not through
// the shell.
void move_window_from_outside(GdkWindow* window, int x, int y);

// Makes the X server look as if a window manager ran and gave the desktop
// this work area (what a panel leaves free), announced on the root window as
// window managers do. Called again, announces the new one.
void announce_work_area(int x, int y, int width, int height);

}  // namespace odb::test
