#include "core/log_fold.h"

#include <algorithm>
#include <utility>

namespace odb::log {
namespace {

// Texts followed at once: a fold that sees more keeps the newest.
constexpr std::size_t kFoldedTexts = 8;

}  // namespace

LogFold::LogFold(Clock::duration window, std::function<Clock::time_point()> now)
    : window_(window), now_(std::move(now)) {}

LogFold::~LogFold() { flush(); }

LogFold::LogFold(LogFold&& other) noexcept
    : window_(other.window_), now_(std::move(other.now_)), repeats_(std::exchange(other.repeats_, {})) {}

LogFold& LogFold::operator=(LogFold&& other) noexcept {
    if (this != &other) {
        flush();
        window_ = other.window_;
        now_ = std::move(other.now_);
        repeats_ = std::exchange(other.repeats_, {});
    }
    return *this;
}

void LogFold::tell(Repeats& repeats, Clock::time_point now) {
    // Whole seconds, rounded up: the repeats all fall within them.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(now - repeats.since).count();
    log::write(repeats.level, repeats.target,
               fmt::format("{} (repeated {} time{} in the last {}s)", repeats.text, repeats.folded,
                           repeats.folded == 1 ? "" : "s", seconds));
    repeats.folded = 0;
}

void LogFold::write(Level level, std::string_view target, std::string text) {
    const auto now = now_();
    auto found = std::ranges::find_if(repeats_, [&](const Repeats& r) {
        return r.level == level && r.target == target && r.text == text;
    });
    if (found == repeats_.end()) {
        // Texts whose window is over with nothing to tell are forgotten.
        std::erase_if(repeats_, [&](const Repeats& r) { return r.folded == 0 && now - r.since >= window_; });
        if (repeats_.size() >= kFoldedTexts) {
            auto oldest = std::ranges::min_element(repeats_, {}, &Repeats::since);
            if (oldest->folded > 0)
                tell(*oldest, now);
            repeats_.erase(oldest);
        }
        log::write(level, target, text);
        repeats_.push_back({level, std::string(target), std::move(text), now, 0});
        return;
    }
    if (now - found->since < window_) {
        ++found->folded;
        return;
    }
    if (found->folded == 0) {
        log::write(level, target, std::move(text));
    } else {
        ++found->folded;  // this one is told with them
        tell(*found, now);
    }
    found->since = now;
}

void LogFold::flush() {
    const auto now = repeats_.empty() ? Clock::time_point{} : now_();
    for (auto& repeats : repeats_)
        if (repeats.folded > 0)
            tell(repeats, now);
}

}  // namespace odb::log
