#pragma once

// Holding a child's library threads in a ptrace stop, so that whatever
// waits for them (a data loop's join) waits for good: the way to show that
// an ending is bounded whatever the library does.

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc_file.h"
#include "support/process.h"
#include "support/wait.h"

namespace odb::testing {

// The threads of a live process, by id.
inline std::set<pid_t> threads_of(pid_t pid) {
    std::set<pid_t> threads;
    std::error_code gone;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

// Every thread of a child process but its main one (PipeWire's data
// loop, while the media source has not begun to end), held in a ptrace
// stop while the main thread runs on: whatever waits for them waits for
// good, as for a loop that never sees its stop. Let go at destruction.
class HeldThreads {
public:
    explicit HeldThreads(pid_t pid) {
        for (pid_t thread : threads_of(pid))
            if (thread != pid)
                hold(thread);
    }
    ~HeldThreads() {
        for (pid_t thread : held_)
            ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
    }
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;

    bool any() const { return !held_.empty(); }
    // ptrace is not permitted here (a container's seccomp profile, Yama).
    bool refused() const { return refused_; }

    // The process's exit code once it ended; a held thread that ended with
    // it is this tracer's to reap before the process counts as ended.
    std::optional<int> wait_for_exit(ChildProcess& process, std::chrono::milliseconds limit) {
        std::optional<int> code;
        wait_until(
            [&] {
                for (pid_t thread : held_) {
                    int status = 0;
                    ::waitpid(thread, &status, __WALL | WNOHANG);
                }
                return (code = process.wait_for_exit(std::chrono::milliseconds(0))).has_value();
            },
            limit);
        return code;
    }

private:
    // A thread is held while it waits for events, as a loop whose stop never
    // comes does. One stopped anywhere else may hold a lock that the ending
    // itself needs (the sanitizers' allocator holds one across its mmap, and
    // the ending's watchdog thread was seen waiting on it), which no program
    // can get past: it is let go and caught again, at most for a few seconds.
    void hold(pid_t thread) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) {
                refused_ = refused_ || errno == EPERM;
                return;
            }
            ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr);
            int status = 0;
            ::waitpid(thread, &status, __WALL);
            if (waits_for_events(thread) || std::chrono::steady_clock::now() >= give_up) {
                held_.push_back(thread);
                return;
            }
            ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // /proc/<tid>/syscall names the call a stopped thread was in (-1: none).
    static bool waits_for_events(pid_t thread) {
        std::string text;
        if (platform::read_proc_file("/proc/" + std::to_string(thread) + "/syscall", text) != 0)
            return false;
        long call = -1;
        if (std::sscanf(text.c_str(), "%ld", &call) != 1)
            return false;
        for (long wait : {
#ifdef SYS_epoll_wait
                 static_cast<long>(SYS_epoll_wait),
#endif
#ifdef SYS_poll
                 static_cast<long>(SYS_poll),
#endif
                 static_cast<long>(SYS_epoll_pwait), static_cast<long>(SYS_ppoll)})
            if (call == wait)
                return true;
        return false;
    }

    std::vector<pid_t> held_;
    bool refused_ = false;
};

}  // namespace odb::testing
