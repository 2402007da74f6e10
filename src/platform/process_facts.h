#pragma once

// What /proc says of one process, read in one place for every caller: its
// state, start time, group, owner, argument vector and executable. Each look
// answers with the fact, or says the process is gone (ESRCH, ENOENT, or a
// zombie's state where the state is asked), or that it cannot tell (a full
// descriptor table, no memory, /proc hidden or unreadable): a look that
// failed is never taken for an ended process.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace odb::platform {

// What a look at a process can answer: a check that could not be made (no
// handle to be had, /proc unreadable) is no "no".
enum class ProcessAnswer { yes, no, cannot_tell };

// Why a look gave no fact.
enum class LookFailure { gone, cannot_tell };

template <class Fact>
using Look = std::expected<Fact, LookFailure>;

// The failure an errno of opening or reading /proc/PID stands for.
LookFailure look_failure(int error_number);
// What a look that gave no fact answers: gone is no, anything else cannot tell.
ProcessAnswer answer_of(LookFailure failure);

// Whether an error of opening a handle or reading /proc means the process
// is gone (an answer) rather than that the look failed (no answer).
bool means_gone(int error_number);

// The fields of /proc/PID/stat the program uses.
struct ProcessStat {
    char state = '?';
    pid_t group = -1;
    std::uint64_t start_time = 0;  // since boot, in clock ticks: with the pid, unique until reboot
    // A zombie (or one being reaped) has ended, though kill(pid, 0) still answers.
    bool ended() const { return state == 'Z' || state == 'X'; }
};

// The fields of a /proc/PID/stat text; none when it is not one.
std::optional<ProcessStat> parse_process_stat(std::string_view text);

Look<ProcessStat> read_process_stat(pid_t pid);
// Its argument vector, argv[0] included (what the process may have rewritten).
Look<std::vector<std::string>> read_process_arguments(pid_t pid);
// The file it runs, " (deleted)" removed: a file an upgrade replaced still
// names the program's place. What no process can imitate by its arguments.
Look<std::filesystem::path> read_process_executable(pid_t pid);
// The user it runs as (the owner of /proc/PID).
Look<uid_t> read_process_owner(pid_t pid);

// A regular file the process holds open: what it is (device and inode) and
// the path the kernel names it by, " (deleted)" removed (`removed` says so).
struct OpenFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::filesystem::path path;
    bool removed = false;
};
// The regular files among its descriptors.
Look<std::vector<OpenFile>> read_process_open_files(pid_t pid);

// yes while it runs, no once it has ended (gone or a zombie), cannot_tell
// when /proc could not be read.
ProcessAnswer process_running(pid_t pid);

// The argument vector in the text of /proc/PID/cmdline (NUL after each).
std::vector<std::string> arguments_in_cmdline(std::string_view text);

}  // namespace odb::platform
