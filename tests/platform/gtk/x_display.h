#pragma once

// Every test binary of this folder runs against a private Xvfb that a
// GoogleTest environment starts before the first test and stops after the
// last; DISPLAY points at it. The environment also keeps the tests away
// from the user's session: no session bus, no accessibility bus, the
// default theme, and a temporary home.
//
// A binary that asks for it (`use_two_monitors`, from a static initialiser)
// gets Xorg with its dummy video driver instead: two monitors side by side,
// 1280 x 1024 each, the primary on the right, away from the screen's origin.
// Xvfb has one output, and GDK counts only monitors that have one.

namespace odb::test {

inline constexpr int kMonitorWidth = 1280;
inline constexpr int kMonitorHeight = 1024;

// Returns true, for a static initialiser to hold.
bool use_two_monitors();

}  // namespace odb::test
