// The real program with real windows: started on a private X server, its
// main window must show the embedded interface, whose calls reach the core.
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_home.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

TEST(GtkProgramTest, OpensTheMainWindowWhosePageTalksToTheCore) {
    auto folder = std::filesystem::path(std::getenv("HOME")) / "program";
    std::filesystem::create_directories(folder);
    auto log = folder / "output.log";
    ChildProcess program({ODB_PROGRAM_PATH}, folder, log);

    // The page asks for settings and configuration, then for show_window,
    // which closes the splash: all three went over the bridge and back.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_file(log).find("Main window shown and focused after loading") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && program.running())
        std::this_thread::sleep_for(50ms);
    auto output = read_file(log);
    ASSERT_NE(output.find("Main window shown and focused after loading"), std::string::npos) << output;
    EXPECT_NE(output.find("Splash screen closed"), std::string::npos) << output;
    EXPECT_NE(output.find("Loaded settings: AppSettings"), std::string::npos) << "get_app_settings ran";

    int code = -1;
    auto windows = run_and_capture({"xwininfo", "-root", "-tree"}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_NE(windows->find("\"Orvanta Desk Bridge\""), std::string::npos) << *windows;
    EXPECT_EQ(windows->find("\"Loading...\""), std::string::npos) << "the splash is closed";
    program.stop();
}

}  // namespace
}  // namespace odb::testing
