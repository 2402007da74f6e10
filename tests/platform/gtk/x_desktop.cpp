/*
 * Starts a window manager and small X clients on the test's display and waits until each takes
 * effect. WindowManager forks the chosen manager, with a private session bus for xfwm4. It is
 * ready once the manager names itself through _NET_SUPPORTING_WM_CHECK and has put WM_STATE on a
 * probe window; its destructor stops and reaps both children. TypingWindow waits to be managed,
 * asks for activation and drains its own key presses. BottomPanel maps a dock with struts and
 * waits for _NET_WORKAREA to shrink. Each opens its own display connection, and every property
 * read goes through cardinals.
 */
#include "x_desktop.h"

// Before the X11 headers, whose macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace odb::test {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to a minute: openbox starts slowly on a loaded machine.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // `done` is tested before the deadline, so a condition already true returns at once without
    // sleeping; otherwise it is polled every 20 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads up to 64 items of a 32-bit property of the given type; a failed read, an absent property
// or another format gives an empty vector.
std::vector<long> cardinals(Display* display, Window window, const char* property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 64, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit property items to the client as C longs, so `count` counts longs.
        const auto* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + count);
    }
    if (data)
        XFree(data);
    return values;
}

// The window manager names itself on the window the root's
// _NET_SUPPORTING_WM_CHECK points to.
bool managed_by(Display* display, const std::string& name) {
    auto check = cardinals(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (check.empty())
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool named = false;
    // The window named by _NET_SUPPORTING_WM_CHECK may already be gone, so its errors are ignored;
    // the XSync below delivers any error while that handler is still installed.
    auto ignore = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (XGetWindowProperty(display, static_cast<Window>(check[0]), XInternAtom(display, "_NET_WM_NAME", False), 0, 64,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data)
        named = std::string(reinterpret_cast<char*>(data), count) == name;
    if (data)
        XFree(data);
    XSync(display, False);
    XSetErrorHandler(ignore);
    return named;
}

// The command line of each, without a session manager to talk to.
std::vector<std::string> command_of(WindowManagerKind kind) {
    switch (kind) {
    case WindowManagerKind::openbox:
        return {"openbox", "--sm-disable"};
    case WindowManagerKind::metacity:
        return {"metacity", "--sm-disable"};
    case WindowManagerKind::xfwm4:
        return {"xfwm4", "--sm-client-disable"};
    case WindowManagerKind::none:
        break;
    }
    // `none` has no command; the constructor returns before indexing for it.
    return {};
}

// Forks and runs `command` with `environment`, its output into `log`; open
// descriptors stay open in it.
// Everything the child needs is made before the fork: the test's process
// has threads.
pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& environment,
            const std::filesystem::path& log) {
    // argv and envp are built in the parent, because only async-signal-safe calls belong in the
    // child of a threaded process.
    std::vector<char*> arguments;
    for (const auto& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char*> variables;
    for (const auto& variable : environment)
        variables.push_back(const_cast<char*>(variable.c_str()));
    variables.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Appends, so the bus and the manager share one log; if the log cannot be opened, output
        // goes to the inherited descriptors.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execvpe(arguments[0], arguments.data(), variables.data());
        // Reached only when exec fails; a failed fork instead returns -1 to the caller.
        _exit(127);
    }
    return child;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    return variables;
}

// A session bus of its own: its address once it listens, or "" when it
// did not start.
std::string start_bus(pid_t& bus, const std::filesystem::path& log) {
    // The write end reaches dbus-daemon because descriptors stay open across exec, and the daemon
    // prints its address there, ended by a newline.
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(ends[1])},
                current_environment(), log);
    // The parent's write end is closed so that read sees end of file if the daemon dies without
    // printing; that gives an empty address.
    close(ends[1]);
    std::string address;
    char c = 0;
    while (read(ends[0], &c, 1) == 1 && c != '\n')
        address += c;
    close(ends[0]);
    return address;
}

// Values of zero or below are skipped, and the pid is reset to -1, so a second call does nothing.
void end(pid_t& process) {
    if (process <= 0)
        return;
    kill(process, SIGTERM);
    waitpid(process, nullptr, 0);
    process = -1;
}

}  // namespace

// These strings double as the exact _NET_WM_NAME that managed_by compares against, and as test
// parameter names.
std::string name_of(WindowManagerKind kind) {
    switch (kind) {
    case WindowManagerKind::openbox:
        return "Openbox";
    case WindowManagerKind::metacity:
        return "Metacity";
    case WindowManagerKind::xfwm4:
        return "Xfwm4";
    case WindowManagerKind::none:
        break;
    }
    return "NoWindowManager";
}

// Lets gtest print a parameter by its name.
void PrintTo(WindowManagerKind kind, std::ostream* out) { *out << name_of(kind); }

WindowManager::WindowManager(WindowManagerKind kind) : kind_(kind) {
    if (kind == WindowManagerKind::none) {
        ready_ = true;
        return;
    }
    const std::string program = command_of(kind)[0];
    // The log is named after the program and this process's pid under HOME, and is removed first,
    // so output() shows only this run.
    log_ = std::filesystem::path(std::getenv("HOME")) / (program + "-" + std::to_string(getpid()) + ".log");
    std::filesystem::remove(log_);
    auto environment = current_environment();
    // Only xfwm4 gets a bus; any inherited DBUS_SESSION_BUS_ADDRESS is replaced so it talks to
    // this one.
    if (kind == WindowManagerKind::xfwm4) {
        const std::string address = start_bus(bus_, log_);
        if (address.empty()) {
            ADD_FAILURE() << "the session bus did not start";
            return;
        }
        std::erase_if(environment, [](const std::string& v) { return v.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    }
    process_ = spawn(command_of(kind), environment, log_);
    if (process_ < 0) {
        ADD_FAILURE() << "fork failed";
        return;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        ADD_FAILURE() << "cannot open the display";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Reaps the manager if it has exited and sets process_ to -1, so later checks fail and the
    // destructor skips it.
    auto ended = [&] {
        if (waitpid(process_, nullptr, WNOHANG) != process_)
            return false;
        process_ = -1;
        return true;
    };
    // It names itself early in its start, and a window mapped before its start
    // is over may never be taken in: ready once it has taken in a window of
    // ours (WM_STATE is the manager's), a new one every half second.
    ready_ = wait_for([&] { return ended() || managed_by(display, name_of(kind)); }) && process_ > 0;
    // Each pass maps a fresh 10x10 probe and waits up to 500 ms for WM_STATE. An untaken probe is
    // destroyed and another tried; once the one-minute deadline passes, ready_ turns false and the
    // loop ends.
    while (ready_) {
        Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(display, probe);
        XSync(display, False);
        const auto given_up = std::chrono::steady_clock::now() + 500ms;
        bool taken = false;
        wait_for([&] {
            taken = !cardinals(display, probe, "WM_STATE", XInternAtom(display, "WM_STATE", False)).empty();
            return taken || ended() || std::chrono::steady_clock::now() > given_up;
        });
        XDestroyWindow(display, probe);
        XSync(display, False);
        ready_ = process_ > 0 && std::chrono::steady_clock::now() < deadline;
        if (taken)
            break;
    }
    // All probes are destroyed by now, so closing the connection leaves nothing behind.
    XCloseDisplay(display);
}

WindowManager::~WindowManager() {
    end(process_);
    end(bus_);
}

// Empty when the log does not exist, as for `none`.
std::string WindowManager::output() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TypingWindow::TypingWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        ADD_FAILURE() << "cannot open the display";
        return;
    }
    // A white 400x80 window; the input hint tells the manager it accepts keyboard focus.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 400, 80, 0, 0, 0xffffff);
    XStoreName(display_, window_, "Typing");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display_, window_, &hints);
    // Only key presses are selected, and read_keys takes only those from the queue.
    XSelectInput(display_, window_, KeyPressMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
}

TypingWindow::~TypingWindow() {
    if (!display_)
        return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

bool TypingWindow::take_keyboard() {
    if (!display_)
        return false;
    const Atom state = XInternAtom(display_, "WM_STATE", False);
    // Activation is asked of the manager, so the window must be managed first.
    if (!wait_for([&] { return !cardinals(display_, window_, "WM_STATE", state).empty(); }))
        return false;
    activate();
    return wait_for([&] { return has_keyboard(); });
}

void TypingWindow::activate() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display_;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the user's own choice
    event.xclient.data.l[1] = CurrentTime;
    // EWMH client messages go to the root with both substructure masks, which the manager listens
    // for.
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display_, False);
}

bool TypingWindow::has_keyboard() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    return focus == window_;
}

void TypingWindow::read_keys() {
    XSync(display_, False);
    XEvent event{};
    // XSync first reads every event the server has sent so far; XCheckWindowEvent then takes this
    // window's key presses without blocking.
    while (XCheckWindowEvent(display_, window_, KeyPressMask, &event)) {
        char typed[8] = {};
        KeySym symbol = 0;
        // Return counts as Enter; any other key is kept only when it yields a single alphanumeric
        // character.
        const int length = XLookupString(&event.xkey, typed, sizeof typed, &symbol, nullptr);
        if (symbol == XK_Return)
            ++enter_presses_;
        else if (length == 1 && std::isalnum(static_cast<unsigned char>(typed[0])))
            text_ += typed[0];
    }
}

// Each read drains the queue first, so text and counts accumulate across calls.
std::string TypingWindow::text() {
    read_keys();
    return text_;
}

int TypingWindow::enter_presses() {
    read_keys();
    return enter_presses_;
}

BottomPanel::BottomPanel(int height) {
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        ADD_FAILURE() << "cannot open the display";
        return;
    }
    const int screen = DefaultScreen(display_);
    const int width = DisplayWidth(display_, screen);
    const int screen_height = DisplayHeight(display_, screen);
    // Spans the full screen width along the bottom edge, `height` pixels tall.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, screen_height - height,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0x303030);
    Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each edge's strip.
    long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    // With height 40 on a 1024-wide screen, the bottom strut is 40 over x 0..1023; _NET_WM_STRUT
    // takes just the first four values.
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(strut), 4);
    XMapWindow(display_, window_);
    XSync(display_, False);
    // Reserved once the first work area's height is the screen's minus the panel's, for instance
    // 768 - 40 = 728.
    reserved_ = wait_for([&] {
        auto area = cardinals(display_, DefaultRootWindow(display_), "_NET_WORKAREA", XA_CARDINAL);
        return area.size() >= 4 && area[3] == screen_height - height;
    });
}

BottomPanel::~BottomPanel() {
    if (!display_)
        return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

}  // namespace odb::test
