#pragma once

// Repeats of one record folded into a count, so a storm of one warning
// cannot push every earlier line out of the log files.
//
// The first record of a text is written as it is; the same text again
// within the window is only counted. The next one after the window writes
// the text once more with the count ("… (repeated 57 times in the last
// 11s)") and starts a new window; a count left when the fold ends is
// written then. One owner: not for use by two threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace odb::log {

inline constexpr std::chrono::seconds kFoldWindow{10};

class LogFold {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogFold(Clock::duration window = kFoldWindow, std::function<Clock::time_point()> now = Clock::now);
    ~LogFold();
    LogFold(LogFold&& other) noexcept;
    LogFold& operator=(LogFold&& other) noexcept;
    LogFold(const LogFold&) = delete;
    LogFold& operator=(const LogFold&) = delete;

    void write(Level level, std::string_view target, std::string text);

    template <class... Args>
    void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
    }

    // Writes the counts not yet told.
    void flush();

private:
    struct Repeats {
        Level level;
        std::string target;
        std::string text;
        Clock::time_point since;  // the last line written of this text
        std::uint64_t folded = 0;
    };
    void tell(Repeats& repeats, Clock::time_point now);

    Clock::duration window_;
    std::function<Clock::time_point()> now_;
    std::vector<Repeats> repeats_;
};

}  // namespace odb::log
