#pragma once

// A desktop on the test's X server as a user has it: a real window manager
// (Debian's openbox with its own default settings) and a panel along the
// bottom of the screen. Each test process has an X server of its own
// (x_display.h), so a window manager started here reaches no other test.
#include <sys/types.h>

#include <filesystem>
#include <string>

typedef struct _XDisplay Display;

namespace odb::test {

// Starts openbox and waits until it manages the screen; ends it when gone.
class Openbox {
public:
    Openbox();
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;

    // Whether it manages the screen.
    bool running() const { return ready_; }
    std::string output() const;

private:
    pid_t process_ = -1;
    bool ready_ = false;
    std::filesystem::path log_;
};

// A dock window `height` pixels high along the bottom edge of the screen that
// reserves its strip (_NET_WM_STRUT_PARTIAL), as a taskbar does; waits until
// the window manager's work area leaves the strip out.
class BottomPanel {
public:
    explicit BottomPanel(int height);
    ~BottomPanel();
    BottomPanel(const BottomPanel&) = delete;
    BottomPanel& operator=(const BottomPanel&) = delete;

    // Whether the work area left the strip out in time.
    bool reserved() const { return reserved_; }

private:
    Display* display_ = nullptr;
    unsigned long window_ = 0;
    bool reserved_ = false;
};

}  // namespace odb::test
