#include "x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace odb::test {

namespace {
bool& two_monitors_wanted() {
    static bool wanted = false;
    return wanted;
}
}  // namespace

bool use_two_monitors() {
    two_monitors_wanted() = true;
    return true;
}

}  // namespace odb::test

namespace {

// The dummy driver's screen: room for both monitors side by side, and that
// size from the start (with the screen resized later, metacity still took it
// for the dummy's first 1024x768 and held every window inside that).
constexpr char kDummyConfig[] = R"(Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 65536
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
    Modeline "2560x1024" 216.00 2560 2656 2880 3376 1024 1025 1028 1066
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 2560 1024
        Modes "2560x1024"
    EndSubSection
EndSection
)";

// The dummy driver's first two outputs, each showing a mode of the monitor's
// size, side by side; the second (on the right) is the primary. An output
// counts as connected once its modes have been probed again.
bool arrange_two_monitors() {
    using odb::test::kMonitorHeight;
    using odb::test::kMonitorWidth;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    bool arranged = resources && resources->noutput >= 2 && resources->ncrtc >= 2;
    if (arranged) {
        char name[] = "odb-monitor";
        XRRModeInfo mode{};
        mode.width = kMonitorWidth;
        mode.height = kMonitorHeight;
        mode.dotClock = 108000000;
        mode.hSyncStart = 1328;
        mode.hSyncEnd = 1440;
        mode.hTotal = 1688;
        mode.vSyncStart = 1025;
        mode.vSyncEnd = 1028;
        mode.vTotal = 1066;
        mode.name = name;
        mode.nameLength = static_cast<unsigned>(std::strlen(name));
        const RRMode created = XRRCreateMode(display, root, &mode);
        XGrabServer(display);
        XRRSetScreenSize(display, root, 2 * kMonitorWidth, kMonitorHeight, 677, 271);
        for (int i = 0; i < 2; ++i) {
            XRRAddOutputMode(display, resources->outputs[i], created);
            arranged = arranged && XRRSetCrtcConfig(display, resources, resources->crtcs[i], CurrentTime,
                                                    i * kMonitorWidth, 0, created, RR_Rotate_0,
                                                    &resources->outputs[i], 1) == Success;
        }
        XRRSetOutputPrimary(display, root, resources->outputs[1]);
        XUngrabServer(display);
        XSync(display, False);
    }
    if (resources)
        XRRFreeScreenResources(resources);
    if (XRRScreenResources* probed = XRRGetScreenResources(display, root))
        XRRFreeScreenResources(probed);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    arranged = arranged && count == 2;
    if (monitors)
        XRRFreeMonitors(monitors);
    XCloseDisplay(display);
    return arranged;
}

class XvfbEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::filesystem::temp_directory_path() / ("odb-gtk-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
        std::filesystem::create_directories(home_ / "runtime");
        // A bus address that leads nowhere: GDBus would otherwise launch a
        // session bus of its own (dbus-launch) and leave it running.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/odb-test-bus", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        setenv("GTK_THEME", "Adwaita", 1);
        unsetenv("WAYLAND_DISPLAY");

        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        const bool two_monitors = odb::test::two_monitors_wanted();
        const std::string fd = std::to_string(pipe_ends[1]);
        std::vector<std::string> command{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                         "-noreset"};
        if (two_monitors) {
            const auto config = home_ / "xorg.conf";
            std::ofstream(config) << kDummyConfig;
            std::filesystem::create_directories(home_ / "xorg.conf.d");
            // No console of its own to take (-keeptty, -novtswitch): it runs
            // beside the user's session, and only our clients reach it.
            command = {"Xorg",    "-displayfd", fd,          "-config",   config.string(), "-configdir",
                       (home_ / "xorg.conf.d").string(),     "-logfile",  (home_ / "xorg.log").string(),
                       "-nolisten", "tcp",      "-noreset",  "-keeptty",  "-novtswitch"};
        }
        std::vector<char*> arguments;
        for (auto& argument : command)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            close(pipe_ends[0]);
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            execvp(arguments[0], arguments.data());
            _exit(127);
        }
        close(pipe_ends[1]);
        // Xvfb writes the display number it chose once it accepts clients.
        std::string number;
        char c = 0;
        while (read(pipe_ends[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(pipe_ends[0]);
        ASSERT_FALSE(number.empty()) << command[0] << " did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        if (two_monitors) {
            ASSERT_TRUE(arrange_two_monitors()) << "the dummy driver gave no two monitors";
        }
    }

    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
            server_ = -1;
        }
        std::error_code error;
        std::filesystem::remove_all(home_, error);
    }

private:
    pid_t server_ = -1;
    std::filesystem::path home_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace
