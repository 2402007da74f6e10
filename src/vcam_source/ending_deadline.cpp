/*
 * Arms a one-shot watchdog: a detached thread sleeps for the bound, writes a line to standard
 * error and calls _exit with the given code.
 */
#include "vcam_source/ending_deadline.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace odb::vcam_source {

void arm_ending_deadline(std::chrono::milliseconds bound, int exit_code) noexcept {
    static std::atomic_flag armed;
    // Only the first call starts a thread, because the flag is never cleared.
    if (armed.test_and_set())
        return;
    try {
        std::thread([bound, exit_code] {
            std::this_thread::sleep_for(bound);
            static constexpr char kLine[] = "orvanta-vcam-source: the ending is held; ending at once\n";
            [[maybe_unused]] auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
            ::_exit(exit_code);
        }).detach();
    } catch (...) {
        ::_exit(exit_code);
    }
}

}  // namespace odb::vcam_source
