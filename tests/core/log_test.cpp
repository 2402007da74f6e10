#include "core/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log_bound.h"
#include "support/address_logins.h"
#include "support/small_disk.h"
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

// What the log set aside in `logs`: "orvanta-desk-bridge.log.set-aside-N".
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& logs) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(logs))
        if (entry.path().filename().string().starts_with("orvanta-desk-bridge.log.set-aside-"))
            found.push_back(entry.path());
    return found;
}

// A FIFO put at the log file while the program runs, where a rotation opens
// the file anew: the rotation's renames are refused here (folders are in the
// way), so the FIFO is still at the path then. An open of it would wait for
// a reader under the log's lock, and every thread that logs with it; it is
// set aside instead. Run in a process of its own, so that such a wait is
// bounded and ends with it.
TEST(LogTest, AFifoPutAtTheLogFileIsNotOpenedButSetAside) {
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
    const auto aside = set_aside(logs);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), std::filesystem::file_type::fifo);
    EXPECT_NE(text.str().find("[app_lib][WARN] '" + current.string() + "' is not a regular file; set it aside as '" +
                              aside[0].string() + "'\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("[app_lib][INFO] after the rotation\n"), std::string::npos);
    std::ifstream log(current);
    std::stringstream logged;
    logged << log.rdbuf();
    EXPECT_NE(logged.str().find("[app_lib][INFO] after the rotation\n"), std::string::npos);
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

// A private folder for a test's log files, removed with the test.
class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "odb-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            root_ = pattern;
    }
    ~LogFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path logs() const { return root_ / "logs"; }
    std::filesystem::path current() const { return logs() / "orvanta-desk-bridge.log"; }
    // Every line of every log file, the oldest file first.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        for (const char* name : {"orvanta-desk-bridge.3.log", "orvanta-desk-bridge.2.log", "orvanta-desk-bridge.1.log",
                                 "orvanta-desk-bridge.log"}) {
            std::ifstream file(logs() / name);
            for (std::string line; std::getline(file, line);)
                all.push_back(line);
        }
        return all;
    }
    bool has(std::string_view text) const {
        return std::ranges::any_of(lines(),
                                   [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    std::filesystem::path root_;
};

// The line numbers of "line N" in the files, in the order the files hold them.
std::vector<int> numbered_lines(const LogFolder& folder) {
    std::vector<int> numbers;
    for (const auto& line : folder.lines())
        if (auto at = line.find("][app_lib][INFO] line "); at != std::string::npos)
            numbers.push_back(std::stoi(line.substr(at + 22)));
    return numbers;
}

TEST(LogTest, AHugeTextKeepsEveryLogFileWithinItsBoundAndTheStartUpLines) {
    set_console_output(false);
    LogFolder folder;
    init(folder.logs());
    info("app_lib", "Application starting...");
    ScopedCapture capture;
    const std::string id(1'000'000, 'i');
    for (int i = 0; i < 4; ++i)
        warn("app_lib", "send_virtual_frame: no device found for '{}' (devices: [])", id);
    for (const auto& entry : std::filesystem::directory_iterator(folder.logs()))
        EXPECT_LE(entry.file_size(), 40'000u) << entry.path();
    EXPECT_TRUE(folder.has("][app_lib][INFO] Application starting..."));
    // The record itself is cut too, with the size it had.
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_LT(records[0].text.size(), 4'100u);
    EXPECT_TRUE(records[0].text.ends_with(" bytes)")) << records[0].text.substr(records[0].text.size() - 40);
    EXPECT_NE(records[0].text.find(" of 1000056 bytes)"), std::string::npos);
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The bound is that of the line as written: a control character is escaped
// there in up to six bytes. So a text of them keeps every earlier line in
// the files as a plain one does, and no escape is cut in two.
TEST(LogTest, ALineIsBoundAsWritten) {
    set_console_output(false);
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {std::string(1'000'000, 'i'), std::string(4'000, 'i') + "\u2026 (4000 of 1000000 bytes)"},
        {repeated("\u0085", 4'000), repeated("\\u{85}", 666) + "\u2026 (1332 of 8000 bytes)"},
        {std::string(4'000, '\x01'), repeated("\\x01", 1'000) + "\u2026 (1000 of 4000 bytes)"},
        {repeated("\u00e9\n", 2'000), repeated("\u00e9\\n", 1'000) + "\u2026 (3000 of 6000 bytes)"},
        {"a" + repeated("\x1b", 1'000), "a" + repeated("\\x1b", 999) + "\u2026 (1000 of 1001 bytes)"},
        {std::string(3'999, 'a') + "\u20ac", std::string(3'999, 'a') + "\u2026 (3999 of 4002 bytes)"},
        {std::string(3'996, 'a') + "\t\t", std::string(3'996, 'a') + "\\t\\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(c.line.size() - 30));
        LogFolder folder;
        init(folder.logs());
        info("app_lib", "Application starting...");
        for (int i = 0; i < 12; ++i)
            warn("app_lib", "{}", c.text);
        EXPECT_TRUE(folder.has("][app_lib][INFO] Application starting..."));
        const auto lines = folder.lines();
        ASSERT_EQ(lines.size(), 13u);
        EXPECT_TRUE(lines.back().ends_with("][app_lib][WARN] " + c.line));
    }
}

// A full disk, then room made: lines are lost whole, none is left in part
// or joined to another, and the first line after tells how many were lost.
// A file size limit shows it where no file system can be mounted: a write
// past it gets in what fits, then fails (EFBIG, SIGXFSZ ignored), as on a
// full disk.
TEST(LogTest, AFullDiskLosesLinesWholeAndTellsTheirCount) {
    using Disk = testing::SmallDisk;
    std::string not_tried;
    for (const bool on_tmpfs : {false, true}) {
        SCOPED_TRACE(on_tmpfs ? "tmpfs" : "file size limit");
        LogFolder folder;
        std::optional<Disk> disk;
        if (on_tmpfs) {
            disk.emplace(folder.logs(), Disk::Kind::tmpfs, 64 * 1024);
            if (!disk->mounted()) {
                not_tried = disk->error();
                continue;
            }
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            set_console_output(false);
            init(folder.logs());
            info("app_lib", "Application starting...");
            ::rlimit unlimited{};
            if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::getrlimit(RLIMIT_FSIZE, &unlimited) != 0)
                ::_exit(2);
            ::rlimit limited = unlimited;
            limited.rlim_cur = 20'000;
            if (disk)
                disk->fill();
            else if (::setrlimit(RLIMIT_FSIZE, &limited) != 0)
                ::_exit(3);
            const std::string filler(90, 'x');
            for (int i = 0; i < 400; ++i)
                info("app_lib", "line {} {}", i, filler);
            if (disk)
                std::filesystem::remove(disk->filler());
            else if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0)
                ::_exit(4);
            info("app_lib", "after");
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::regex whole(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib\]\[)"
                               R"((INFO\] (Application starting\.\.\.|line \d+ x{90}|after)|)"
                               R"(WARN\] \d+ log lines could not be written to the log file before this one))");
        const auto lines = folder.lines();
        for (const auto& line : lines)
            EXPECT_TRUE(std::regex_match(line, whole)) << line;
        const auto numbers = numbered_lines(folder);
        for (std::size_t i = 0; i < numbers.size(); ++i)
            ASSERT_EQ(numbers[i], static_cast<int>(i));
        ASSERT_LT(numbers.size(), 400u) << "the disk was never full";
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines.back().ends_with("][app_lib][INFO] after")) << lines.back();
        EXPECT_TRUE(lines[lines.size() - 2].ends_with(
            fmt::format("][app_lib][WARN] {} log lines could not be written to the log file before this one",
                        400 - numbers.size())))
            << lines[lines.size() - 2];
    }
    if (!not_tried.empty())
        RecordProperty("not_tried_on_tmpfs", not_tried);
}

TEST(LogTest, OutsideTextIsBoundedAtTheStartOfACharacter) {
    EXPECT_EQ(bounded("short"), "short");
    EXPECT_EQ(bounded(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(bounded(std::string(201, 'a')), std::string(200, 'a') + "\u2026 (200 of 201 bytes)");
    // A two-byte character across the bound is left out whole.
    EXPECT_EQ(bounded(std::string(199, 'a') + "\u00e9b"), std::string(199, 'a') + "\u2026 (199 of 202 bytes)");
    EXPECT_EQ(bounded("rtsp://admin:hunter2@cam/live", 10), "rtsp://***\u2026 (10 of 19 bytes)");
}

TEST(LogTest, LoginsInAddressesAreMaskedInEveryOutputAndTheFilesAreTheUsersAlone) {
    set_console_output(false);
    LogFolder folder;
    const mode_t before = ::umask(0);
    init(folder.logs());
    ::umask(before);
    ScopedCapture capture;
    info("app_lib", "Window {} created at {}", "stream",
         "orvanta://app/stream?url=rtsp%3A%2F%2Fadmin%3Ahunter2%40192.0.2.7%2Flive");
    info("app_lib", "Starting at rtsp://admin:hunter2@192.0.2.7/live");
    const auto records = capture->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Window stream created at orvanta://app/stream?url=rtsp%3A%2F%2F***%40192.0.2.7%2Flive");
    EXPECT_EQ(records[1].text, "Starting at rtsp://***@192.0.2.7/live");
    EXPECT_TRUE(folder.has("Window stream created at orvanta://app/stream?url=rtsp%3A%2F%2F***%40192.0.2.7%2Flive"));
    EXPECT_FALSE(folder.has("hunter2"));
    // However the address is written.
    const auto& logins = testing::address_logins();
    for (const auto& login : logins)
        info("app_lib", "{}", login.text);
    const auto lines = folder.lines();
    const auto texts = capture->texts("app_lib");
    ASSERT_EQ(lines.size(), 2 + logins.size());
    ASSERT_EQ(texts.size(), 2 + logins.size());
    for (std::size_t i = 0; i < logins.size(); ++i) {
        EXPECT_TRUE(lines[2 + i].ends_with("][app_lib][INFO] " + logins[i].masked)) << lines[2 + i];
        EXPECT_EQ(texts[2 + i], logins[i].masked);
        for (const auto& password : logins[i].passwords)
            EXPECT_FALSE(folder.has(password)) << password;
    }
    struct stat file{}, logs{};
    ASSERT_EQ(::stat(folder.current().c_str(), &file), 0);
    ASSERT_EQ(::stat(folder.logs().c_str(), &logs), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(logs.st_mode & 07777, 0700u);
}

TEST(LogTest, DebugDetailReachesTheSinksButNotTheFiles) {
    set_console_output(false);
    LogFolder folder;
    init(folder.logs());
    ScopedCapture capture;
    debug("app_lib", "TOML content: {}", "[profiles.a]");
    info("app_lib", "after");
    EXPECT_EQ(capture->texts("app_lib"), (std::vector<std::string>{"TOML content: [profiles.a]", "after"}));
    const auto lines = folder.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("][app_lib][INFO] after")) << lines[0];
}

TEST(LogTest, AFolderAtAKeptNameIsPassedOverAndNoCurrentLineIsLost) {
    set_console_output(false);
    LogFolder folder;
    init(folder.logs());
    std::filesystem::create_directories(folder.logs() / "orvanta-desk-bridge.3.log" / "someone's");
    ScopedCapture capture;
    const std::string filler(90, 'x');
    for (int i = 0; i < 1800; ++i)
        info("app_lib", "line {} {}", i, filler);
    // The two kept files and the current one hold an unbroken run of the newest lines.
    const auto numbers = numbered_lines(folder);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 1799);
    EXPECT_LE(numbers.front(), 1799 - 550) << "two kept files and the current one";
    for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "lost after line " << numbers[i - 1];
    const auto warning = "The log rotation passes over '" + (folder.logs() / "orvanta-desk-bridge.3.log").string() +
                         "': it is not a regular file";
    EXPECT_EQ(std::ranges::count(capture->texts("app_lib"), warning), 1);
    EXPECT_TRUE(std::filesystem::is_directory(folder.logs() / "orvanta-desk-bridge.3.log" / "someone's"));
}

// Writes numbered lines until `text` is in the log files; false after a bound
// (the file is tried again only after a pause).
bool write_until_logged(const LogFolder& folder, std::string_view text) {
    int i = 0;
    return testing::wait_until(
        [&] {
            info("app_lib", "later {}", i++);
            return folder.has(text);
        },
        std::chrono::seconds(30));
}

// Anything but a regular file at the log file's name at the start (a FIFO,
// which an open would wait on; a link, which it would follow; a folder) is
// set aside, never opened, followed or removed, with one notice, and the
// log file is made in its place.
TEST(LogTest, WhatIsNotARegularFileAtTheLogFileIsSetAside) {
    set_console_output(false);
    struct Case {
        const char* name;
        std::function<void(const LogFolder&)> make;
        std::filesystem::file_type type;
    };
    const Case cases[] = {
        {"FIFO", [](const LogFolder& f) { ASSERT_EQ(::mkfifo(f.current().c_str(), 0600), 0); },
         std::filesystem::file_type::fifo},
        {"link",
         [](const LogFolder& f) {
             std::ofstream(f.root() / "elsewhere") << "someone else's\n";
             std::filesystem::create_symlink(f.root() / "elsewhere", f.current());
         },
         std::filesystem::file_type::symlink},
        {"folder", [](const LogFolder& f) { std::filesystem::create_directories(f.current() / "someone's"); },
         std::filesystem::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogFolder folder;
        std::filesystem::create_directories(folder.logs());
        c.make(folder);
        ScopedCapture capture;
        init(folder.logs());
        info("app_lib", "a line");
        // Else reading it would wait on a FIFO.
        ASSERT_EQ(std::filesystem::symlink_status(folder.current()).type(), std::filesystem::file_type::regular);
        EXPECT_TRUE(folder.has("][app_lib][INFO] a line"));
        const auto aside = set_aside(folder.logs());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(std::filesystem::symlink_status(aside[0]).type(), c.type);
        EXPECT_EQ(std::ranges::count(capture->texts("app_lib"), "'" + folder.current().string() +
                                                                   "' is not a regular file; set it aside as '" +
                                                                   aside[0].string() + "'"),
                  1);
        if (c.type == std::filesystem::file_type::symlink) {
            std::ifstream file(folder.root() / "elsewhere");
            std::stringstream text;
            text << file.rdbuf();
            EXPECT_EQ(text.str(), "someone else's\n");
        }
    }
}

// The logs folder removed while the program runs: it is made again as at the
// start, and the lines are in a file again within seconds.
TEST(LogTest, ARemovedLogsFolderIsMadeAgain) {
    set_console_output(false);
    LogFolder folder;
    init(folder.logs());
    info("app_lib", "before");
    std::filesystem::remove_all(folder.logs());
    ASSERT_TRUE(write_until_logged(folder, "][app_lib][INFO] later "));
    // Long before the removed file, still written, would have been full and
    // moved on (some 900 of these lines).
    const auto lines = folder.lines();
    const auto first = std::ranges::find_if(lines, [](const std::string& line) { return line.contains("] later "); });
    ASSERT_NE(first, lines.end());
    EXPECT_LT(std::stoi(first->substr(first->find("] later ") + 8)), 400) << *first;
    struct stat file{}, logs{};
    ASSERT_EQ(::stat(folder.current().c_str(), &file), 0);
    ASSERT_EQ(::stat(folder.logs().c_str(), &logs), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(logs.st_mode & 07777, 0700u);
}

// The log folder made read-only for a while, then writable again, in a
// process of its own as a user that a folder's mode holds back (root passes
// every mode).
TEST(LogTest, ARotationRefusedForAWhileLetsTheLaterLinesIntoTheFile) {
    LogFolder folder;
    std::filesystem::create_directories(folder.logs());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(folder.root().c_str(), 0711), 0);
        ASSERT_EQ(::chown(folder.logs().c_str(), 65534, 65534), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        set_console_output(false);
        ScopedCapture capture;
        init(folder.logs());
        const std::string filler(90, 'x');
        for (int i = 0; i < 300; ++i)
            info("app_lib", "line {} {}", i, filler);
        if (::chmod(folder.logs().c_str(), 0500) != 0)
            ::_exit(3);
        for (int i = 300; i < 600; ++i)
            info("app_lib", "line {} {}", i, filler);
        if (::chmod(folder.logs().c_str(), 0700) != 0)
            ::_exit(4);
        if (!capture->contains(Level::warn, "app_lib",
                               "Could not rotate the log file: Permission denied (os error 13)"))
            ::_exit(5);
        ::_exit(write_until_logged(folder, "][app_lib][INFO] later ") ? 0 : 6);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(folder.has(" could not be written to the log file before this one"));
    for (const auto& entry : std::filesystem::directory_iterator(folder.logs()))
        EXPECT_LE(entry.file_size(), 40'000u) << entry.path();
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
