#pragma once

// Every test binary of this folder runs against a private Xvfb that a
// GoogleTest environment starts before the first test and stops after the
// last; DISPLAY points at it. The environment also keeps the tests away
// from the user's session: no session bus, no accessibility bus, the
// default theme, and a temporary home.
