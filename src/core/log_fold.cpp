#include "core/log_fold.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace odb::log {
namespace {

// Kinds followed at once: kinds are call sites, so only texts written as
// kinds of their own come near it; a fold that sees more keeps the newest.
constexpr std::size_t kFoldedKinds = 64;

}  // namespace

struct LogFold::State {
    struct Kind {
        Level level;
        std::string target;
        std::string kind;
        std::string text;         // the newest of the kind
        Clock::time_point since;  // the last line written of the kind
        std::uint64_t folded = 0;
        Clock::time_point first, last;  // of the repeats folded
    };

    State(Clock::duration window, std::function<Clock::time_point()> now, bool steady)
        : window(window), now(std::move(now)), steady(steady) {}

    // With the mutex held.
    void tell(Kind& kind) {
        // Whole seconds, rounded up: the repeats all fall within them.
        const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(kind.last - kind.first).count());
        log::write(kind.level, kind.target,
                   fmt::format("{} (repeated {} time{} in the last {}s)", kind.text, kind.folded,
                               kind.folded == 1 ? "" : "s", seconds));
        kind.folded = 0;
    }

    // With the mutex held: tells the counts whose window is over and returns
    // when the next one is due.
    std::optional<Clock::time_point> tell_due() {
        const auto at = now();
        std::optional<Clock::time_point> next;
        for (auto& kind : kinds) {
            if (kind.folded == 0)
                continue;
            if (at - kind.since >= window) {
                tell(kind);
                kind.since = at;
            } else if (!next || kind.since + window < *next) {
                next = kind.since + window;
            }
        }
        return next;
    }

    std::mutex mutex;
    const Clock::duration window;
    const std::function<Clock::time_point()> now;
    const bool steady;  // told by the teller
    bool known_to_teller = false;
    std::vector<Kind> kinds;
};

namespace {

// The thread that tells the counts of folds on the steady clock when their
// window is over. It only holds each fold while telling it.
class Teller {
public:
    static Teller& instance() {
        static Teller* teller = new Teller;  // never destroyed: folds may tell during exit
        return *teller;
    }

    // Called with the fold's mutex held: the teller never waits for its own
    // lock while it holds a fold's.
    void watch(const std::shared_ptr<LogFold::State>& state) {
        std::lock_guard lock(mutex_);
        if (!state->known_to_teller) {
            state->known_to_teller = true;
            folds_.push_back(state);
        }
        changed_ = true;
        wake_.notify_one();
    }

private:
    Teller() { std::thread([this] { run(); }).detach(); }

    void run() {
        constexpr auto none = LogFold::Clock::time_point::max();
        auto due = none;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due != none)
                wake_.wait_until(lock, due, [&] { return changed_; });
            else
                wake_.wait(lock, [&] { return changed_; });
            changed_ = false;
            std::erase_if(folds_, [](const auto& fold) { return fold.expired(); });
            auto folds = folds_;
            lock.unlock();
            due = none;
            for (const auto& fold : folds) {
                auto state = fold.lock();
                if (!state)
                    continue;
                std::lock_guard fold_lock(state->mutex);
                if (auto next = state->tell_due())
                    due = std::min(due, *next);
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::weak_ptr<LogFold::State>> folds_;
    bool changed_ = false;
};

}  // namespace

LogFold::LogFold(Clock::duration window) : state_(std::make_shared<State>(window, Clock::now, true)) {}

LogFold::LogFold(Clock::duration window, std::function<Clock::time_point()> now)
    : state_(std::make_shared<State>(window, std::move(now), false)) {}

LogFold::~LogFold() { flush(); }

LogFold::LogFold(LogFold&& other) noexcept : state_(std::move(other.state_)) {}

LogFold& LogFold::operator=(LogFold&& other) noexcept {
    if (this != &other) {
        flush();
        state_ = std::move(other.state_);
    }
    return *this;
}

void LogFold::write(Level level, std::string_view target, std::string text) {
    const std::string kind = text;
    write_kind(level, target, kind, std::move(text));
}

void LogFold::write_kind(Level level, std::string_view target, std::string_view kind, std::string text) {
    if (!state_) {  // moved from
        log::write(level, target, std::move(text));
        return;
    }
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    const auto now = s.now();
    auto found = std::ranges::find_if(
        s.kinds, [&](const State::Kind& k) { return k.level == level && k.target == target && k.kind == kind; });
    if (found == s.kinds.end()) {
        // Kinds whose window is over with nothing to tell are forgotten.
        std::erase_if(s.kinds, [&](const State::Kind& k) { return k.folded == 0 && now - k.since >= s.window; });
        if (s.kinds.size() >= kFoldedKinds) {
            auto oldest = std::ranges::min_element(s.kinds, {}, &State::Kind::since);
            if (oldest->folded > 0)
                s.tell(*oldest);
            s.kinds.erase(oldest);
        }
        log::write(level, target, text);
        s.kinds.push_back({level, std::string(target), std::string(kind), std::move(text), now, 0, {}, {}});
        return;
    }
    if (now - found->since < s.window) {
        if (found->folded++ == 0) {
            found->first = now;
            if (s.steady)
                Teller::instance().watch(state_);
        }
        found->last = now;
        found->text = std::move(text);
        return;
    }
    if (found->folded == 0) {
        log::write(level, target, std::move(text));
    } else {
        ++found->folded;  // this one is told with them
        found->last = now;
        found->text = std::move(text);
        s.tell(*found);
    }
    found->since = now;
}

void LogFold::tell_due() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    (void)state_->tell_due();
}

void LogFold::flush() {
    if (!state_)
        return;
    std::lock_guard lock(state_->mutex);
    for (auto& kind : state_->kinds)
        if (kind.folded > 0)
            state_->tell(kind);
}

}  // namespace odb::log
