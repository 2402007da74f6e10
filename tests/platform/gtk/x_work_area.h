#pragma once

namespace odb::test {

// Makes the X server look as if a window manager ran and gave the desktop
// this work area (what a panel leaves free), announced on the root window as
// window managers do. Called again, announces the new one.
void announce_work_area(int x, int y, int width, int height);

}  // namespace odb::test
