#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/process_facts.h"

namespace odb::platform {

// Where a child's standard output goes. Its standard error goes to the log,
// except with `discard`; its standard input is always /dev/null.
enum class ProcessOutput {
    log,      // each line logged at info level under the options' log target
    pipe,     // a pipe the caller reads (Process::read_output, output_fd)
    discard,  // /dev/null, standard error too
};

struct ProcessOptions {
    // A name looked up on PATH, or a path (any text with a slash in it).
    std::string program;
    // argv[1..], each handed over exactly as it is: no shell ever sees them.
    std::vector<std::string> arguments{};
    ProcessOutput output = ProcessOutput::log;
    // Standard error to /dev/null whatever `output` says (a chatty tool).
    bool discard_errors = false;
    // With ProcessOutput::pipe: standard error into the same pipe, so the
    // caller reads what the child said in either.
    bool errors_with_output = false;
    std::string log_target = "app_lib";
    // Past it the child's whole process group is killed (SIGKILL).
    std::optional<std::chrono::milliseconds> time_limit{};
    // The child must not outlive the program: stop_children_at_shutdown ends it.
    bool kill_at_shutdown = false;
    // The kernel kills the child (SIGKILL) as soon as the program ends, however
    // it ends (a kill -9, a crash): for a child that holds what the program lent it.
    bool end_with_program = false;
    // Empty: the program's own working folder.
    std::filesystem::path working_folder{};
};

// How a child ended.
struct ExitStatus {
    std::optional<int> code;    // it exited with this code
    std::optional<int> signal;  // a signal ended it
    bool timed_out = false;     // killed at its time limit
    bool success() const { return code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)"; "unknown" when it could not be read.
    std::string text() const;
};

// A started child process. It runs in a process group of its own and is
// always reaped, whether anyone waits for it or not: dropping the handle
// neither waits nor kills. Movable; every method may be called from any thread.
class Process {
public:
    static Result<Process> start(ProcessOptions options);

    pid_t pid() const;
    const std::string& program() const;

    // Blocks until the child has ended and was reaped.
    ExitStatus wait() const;
    // The status once it has ended within `timeout`, none while it runs.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout) const;
    bool running() const;

    // Signals the child's process group; nothing once it has been reaped.
    void terminate() const;  // SIGTERM
    void kill() const;       // SIGKILL

    // ProcessOutput::pipe: the read end of its standard output (-1 otherwise),
    // closed when the last handle goes.
    int output_fd() const;
    // ProcessOutput::pipe: reads its standard output to the end.
    Result<std::string> read_output() const;

    struct State;

private:
    explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct CompletedProcess {
    ExitStatus status;
    std::string output;  // its standard output
};

// Starts the program with its standard output on a pipe, reads it whole and
// waits for the end (the time limit still applies).
Result<CompletedProcess> run_process(ProcessOptions options);

// The executable a program name stands for: itself when it holds a slash,
// else the first match on PATH; none when there is no such executable file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Ends every child started with kill_at_shutdown that still runs: SIGTERM to
// its group, SIGKILL to what is left after `grace`, and waits for the reaping.
void stop_children_at_shutdown(std::chrono::milliseconds grace);

}  // namespace odb::platform
