#include "core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace odb::log {
namespace {

TEST(LogTest, CaptureSeesExactLevelTargetAndText) {
    set_console_output(false);
    ScopedCapture capture;
    info("app_lib::config", "Loaded configuration from {}", "config.toml");
    warn("app_lib", "port {}", 1883);
    EXPECT_EQ(capture->records(), (std::vector<Record>{
                                      {Level::info, "app_lib::config", "Loaded configuration from config.toml"},
                                      {Level::warn, "app_lib", "port 1883"},
                                  }));
    EXPECT_EQ(capture->texts("app_lib"), std::vector<std::string>{"port 1883"});
}

// Every descriptor of the process that points into `folder`, with its flags.
std::vector<std::pair<std::filesystem::path, int>> descriptors_into(const std::filesystem::path& folder) {
    std::vector<std::pair<std::filesystem::path, int>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || !target.string().starts_with(folder.string()))
            continue;
        int fd = std::stoi(entry.path().filename().string());
        found.emplace_back(target, ::fcntl(fd, F_GETFD));
    }
    return found;
}

TEST(LogTest, TheLogFileIsClosedOnExecAlsoAfterARotation) {
    set_console_output(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path folder = pattern;
    init(folder / "logs");
    info("app_lib", "first line");
    auto opened = descriptors_into(folder);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].second & FD_CLOEXEC) << opened[0].first;

    std::string line(100, 'x');
    for (int i = 0; i < 500; ++i)
        info("app_lib", "{} {}", i, line);
    auto rotated = descriptors_into(folder);
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(rotated[0].second & FD_CLOEXEC) << rotated[0].first;
    std::filesystem::remove_all(folder);
}

TEST(LogTest, TheLogFileRotatesAtFortyThousandBytes) {
    set_console_output(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path folder = pattern;
    init(folder / "logs");
    std::string line(100, 'x');
    for (int i = 0; i < 1000; ++i)
        info("app_lib", "{} {}", i, line);
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "logs")) {
        files.insert(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), 40'000u) << entry.path();
    }
    // About 130,000 bytes: the current file and the three it keeps.
    EXPECT_EQ(files, (std::set<std::string>{"orvanta-desk-bridge.log", "orvanta-desk-bridge.1.log",
                                            "orvanta-desk-bridge.2.log", "orvanta-desk-bridge.3.log"}));
    std::ifstream current(folder / "logs" / "orvanta-desk-bridge.log");
    std::stringstream text;
    text << current.rdbuf();
    EXPECT_NE(text.str().find("app_lib][INFO] 999 "), std::string::npos);
    std::filesystem::remove_all(folder);
}

// A FIFO put at the log file while the program runs, where a rotation opens
// the file anew: the rotation's renames are refused here (folders are in the
// way), so the FIFO is still at the path then. An open of it would wait for
// a reader under the log's lock, and every thread that logs with it. Run in
// a process of its own, so that such a wait is bounded and ends with it.
TEST(LogTest, AFifoPutAtTheLogFileIsNotOpenedAndTheLogGoesOnElsewhere) {
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern, logs = folder / "logs", output = folder / "output";
    const auto current = logs / "orvanta-desk-bridge.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            ::_exit(2);
        set_console_output(true);
        init(logs);
        info("app_lib", "before the FIFO");
        std::error_code error;
        for (const char* kept : {"orvanta-desk-bridge.2.log", "orvanta-desk-bridge.3.log"})
            std::filesystem::create_directories(logs / kept / "in the way", error);
        std::filesystem::remove(current, error);
        if (error || ::mkfifo(current.c_str(), 0600) != 0)
            ::_exit(3);
        const std::string line(100, 'x');
        std::thread other([&] {
            for (int i = 0; i < 300; ++i)
                info("app_lib", "other {} {}", i, line);
        });
        for (int i = 0; i < 300; ++i)
            info("app_lib", "{} {}", i, line);
        other.join();
        info("app_lib", "after the rotation");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = -1;
    const bool ended = testing::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "a thread that logs waits on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream file(output);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("[app_lib][WARN] Could not open the log file: not a regular file\n"), std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("[app_lib][INFO] after the rotation\n"), std::string::npos);
    EXPECT_EQ(std::filesystem::symlink_status(current).type(), std::filesystem::file_type::fifo);
    std::filesystem::remove_all(folder);
}

// A link in the log file's place is not followed: what it names is left alone.
TEST(LogTest, ALinkAtTheLogFileIsNotFollowed) {
    set_console_output(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directories(folder / "logs");
    const auto elsewhere = folder / "elsewhere";
    std::ofstream(elsewhere) << "someone else's\n";
    std::filesystem::create_symlink(elsewhere, folder / "logs" / "orvanta-desk-bridge.log");
    ScopedCapture capture;
    init(folder / "logs");
    info("app_lib", "a line");
    EXPECT_TRUE(capture->contains(Level::warn, "app_lib",
                                  "Could not open the log file: Too many levels of symbolic links (os error 40)"));
    std::ifstream file(elsewhere);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "someone else's\n");
    std::filesystem::remove_all(folder);
}

TEST(LogTest, ControlCharactersAreEscapedInTheOutputs) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"plain text \u00e9\u20ac", "plain text \u00e9\u20ac"},
        {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
        {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
        {std::string("nul\0bell\x07" "del\x7f", 13), R"(nul\x00bell\x07del\x7f)"},
        {"c1 \u0085 \u009b2J \u00a0", "c1 \\u{85} \\u{9b}2J \u00a0"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(escaped(test.text), test.line) << ::testing::PrintToString(test.text);
}

TEST(LogTest, TextFromOutsideCannotForgeALineOfTheLogFile) {
    set_console_output(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path folder = pattern;
    init(folder / "logs");
    ScopedCapture capture;
    std::string outside = "door\n[2026-01-01][00:00:00][app_lib][ERROR] forged\x1b]0;title\x07";
    info("app_lib::ha_client", "Received command on t: {}", outside);
    info("app_lib", "after");
    std::ifstream file(folder / "logs" / "orvanta-desk-bridge.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].ends_with(
        R"(][app_lib::ha_client][INFO] Received command on t: door\n[2026-01-01][00:00:00][app_lib][ERROR] forged\x1b]0;title\x07)"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("][app_lib][INFO] after")) << lines[1];
    // What sinks receive is the record itself.
    EXPECT_TRUE(capture->contains(Level::info, "app_lib::ha_client", "Received command on t: " + outside));
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace odb::log

#include "core/debug_format.h"
#include "core/record.h"

namespace odb {
namespace {

TEST(DebugFormatTest, ShortestNumbersWithoutExponent) {
    struct Case {
        double value;
        bool always_fraction;
        std::string text;
    };
    for (const auto& [value, always_fraction, text] : std::vector<Case>{
             {1.0, true, "1.0"}, {1.0, false, "1"}, {0.75, true, "0.75"}, {1e-7, false, "0.0000001"},
             {-1.5e-7, false, "-0.00000015"}, {1e21, true, "1000000000000000000000.0"}, {123.0, false, "123"}})
        EXPECT_EQ(shortest_number(value, always_fraction), text) << value;
    EXPECT_EQ(shortest_number(0.29f, true), "0.29");
    using OptionalText = record::ValueCodec<std::optional<std::string>>;
    EXPECT_EQ(OptionalText::debug(std::string("a\"b\\c\n")), R"(Some("a\"b\\c\n"))");
    EXPECT_EQ(OptionalText::debug(std::nullopt), "None");
}

}  // namespace
}  // namespace odb
