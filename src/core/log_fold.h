#pragma once

// Repeats of one warning folded into a count, so a storm of it cannot push
// every earlier line out of the log files.
//
// A warning is known by its kind: its format string (one call site, or a
// few saying the same), not its formatted text, so warnings that differ
// only in a size, a path or a reason are repeats of one another. The first
// of a kind is written as it is; more of that kind within the window are
// only counted. The count is told once the window is over, with the newest
// text and the span from the first repeat to the last ("… (repeated 57
// times in the last 10s)"), and a new window begins; a count left when the
// fold ends is told then. On the steady clock a thread of the log tells the
// counts at the window's end, so a burst is told soon after it ends even
// when nothing is written after it; a fold on a clock of its caller's is
// told through tell_due() instead. Safe to use from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"

namespace odb::log {

inline constexpr std::chrono::seconds kFoldWindow{10};

class LogFold {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogFold(Clock::duration window = kFoldWindow);
    LogFold(Clock::duration window, std::function<Clock::time_point()> now);
    ~LogFold();
    LogFold(LogFold&& other) noexcept;
    LogFold& operator=(LogFold&& other) noexcept;
    LogFold(const LogFold&) = delete;
    LogFold& operator=(const LogFold&) = delete;

    // A text of its own kind.
    void write(Level level, std::string_view target, std::string text);

    template <class... Args>
    void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        write_kind(Level::error, target, kind_of(format), fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args>
    void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
        write_kind(Level::warn, target, kind_of(format), fmt::format(format, std::forward<Args>(args)...));
    }

    // Tells the counts whose window is over.
    void tell_due();

    // Tells every count not yet told.
    void flush();

    struct State;

private:
    static std::string_view kind_of(fmt::string_view format) { return {format.data(), format.size()}; }
    void write_kind(Level level, std::string_view target, std::string_view kind, std::string text);

    std::shared_ptr<State> state_;
};

}  // namespace odb::log
