#pragma once

// A desktop on the test's X server as a user has it: a real window manager
// (Debian's openbox, metacity or xfwm4, each with its own default settings)
// and a panel along the bottom of the screen. Each test process has an X
// server of its own (x_display.h), so a window manager started here reaches
// no other test.
#include <sys/types.h>

#include <filesystem>
#include <ostream>
#include <string>

typedef struct _XDisplay Display;

namespace odb::test {

enum class WindowManagerKind { none, openbox, metacity, xfwm4 };

// "Openbox", "Metacity", "Xfwm4" (what each calls itself), or "NoWindowManager":
// also fit for a test's name.
std::string name_of(WindowManagerKind kind);
void PrintTo(WindowManagerKind kind, std::ostream* out);

// The three window managers a user's desktop most often has, for tests run
// under each.
inline constexpr WindowManagerKind every_window_manager[] = {WindowManagerKind::openbox, WindowManagerKind::metacity,
                                                             WindowManagerKind::xfwm4};

// Starts the window manager and waits until it manages the screen; ends it
// when gone. xfwm4 reads its settings over D-Bus (xfconf): it gets a session
// bus of its own, which the test's process never joins. `none` starts
// nothing.
class WindowManager {
public:
    explicit WindowManager(WindowManagerKind kind);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    WindowManagerKind kind() const { return kind_; }
    // Whether it manages the screen (always, for none).
    bool running() const { return ready_; }
    std::string output() const;

private:
    WindowManagerKind kind_;
    pid_t process_ = -1;
    pid_t bus_ = -1;
    bool ready_ = false;
    std::filesystem::path log_;
};

class Openbox : public WindowManager {
public:
    Openbox() : WindowManager(WindowManagerKind::openbox) {}
};

// Another program's window that the user types in, from an X connection of
// its own (no GTK, no pid, no group of ours: to the window manager, another
// application): what it holds is what reached it of the keyboard.
class TypingWindow {
public:
    TypingWindow();
    ~TypingWindow();
    TypingWindow(const TypingWindow&) = delete;
    TypingWindow& operator=(const TypingWindow&) = delete;

    // Activated as a taskbar's click does; true once it has the keyboard.
    bool take_keyboard();
    // Asks the window manager to activate it, as a taskbar's click does.
    void activate();
    // The X server's keyboard focus is on it.
    bool has_keyboard();
    // The letters and digits typed into it so far.
    std::string text();
    int enter_presses();
    unsigned long x_window() const { return window_; }

private:
    void read_keys();

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    std::string text_;
    int enter_presses_ = 0;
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
