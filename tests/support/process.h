#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace odb::testing {

// A child process started from an argument vector, stopped at destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& working_folder = {},
                 const std::filesystem::path& output_file = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the exit; the exit code, or none when it still runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();
    // SIGTERM, then SIGKILL after a grace period; waits for the end.
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// A child that takes `pid`, the number of a process that is gone and reaped,
// where the next pid may be chosen (root writes /proc/sys/kernel/ns_last_pid);
// none where it cannot be, or when other processes keep taking it.
std::optional<ChildProcess> start_with_pid(pid_t pid, const std::vector<std::string>& argv,
                                           const std::filesystem::path& working_folder = {},
                                           const std::filesystem::path& output_file = {});

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

// Runs a program to completion and returns its standard output (none on a start failure).
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, int* exit_code = nullptr);

}  // namespace odb::testing
