#pragma once

// A lock on a file of the data folder, held for as long as a run lasts. The
// single-instance socket lives in the runtime folder, which a run started
// with another environment or in namespaces of its own (pid, user, mount)
// may not share; the data folder, with every camera and file it names, is
// what two runs must never share. The kernel ends the lock with the process
// (a kill -9 included) and at an exec (a restart in place).

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::platform {

class RunLock {
public:
    enum class State { held, taken_elsewhere };

    // Takes the lock on `file` (made, mode 0600, with its missing folders);
    // taken_elsewhere while another run holds it. Whatever holds the name and
    // is no regular file of this user (a link, a FIFO, a folder, another
    // user's file) is set aside, renamed beside it, and the lock taken on a
    // file of our own: the start never goes on without the lock. An error
    // when the file cannot be opened, set aside or locked: the start ends.
    static Result<RunLock> take(const std::filesystem::path& file);

    State state() const { return state_; }
    // What was set aside on the way, one text each, for the log.
    const std::vector<std::string>& notes() const { return notes_; }
    // Lets the next run take it (a failed start whose dialog still waits).
    void release() { fd_.reset(); }

private:
    RunLock(FileDescriptor fd, State state, std::vector<std::string> notes)
        : fd_(std::move(fd)), state_(state), notes_(std::move(notes)) {}
    FileDescriptor fd_;
    State state_ = State::taken_elsewhere;
    std::vector<std::string> notes_;
};

// The run lock's file: `.instance.lock` in the application-data folder.
Result<std::filesystem::path> default_run_lock_path();

}  // namespace odb::platform
