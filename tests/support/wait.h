#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace odb::testing {

// Waits until `done()` holds, looking again after 2 ms, then less often up to
// every 20 ms (a condition may read a log file or ask the program over HTTP);
// false when it still does not hold after `limit`. The limit only bounds a
// failing test: a passing one goes on as soon as the condition holds, so a
// slow, loaded or sanitized run waits longer instead of failing.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace odb::testing
