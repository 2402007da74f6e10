#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb {

// Replaces `path` with `content`: a temporary file in the same folder is
// written, flushed and fsynced, given the old file's mode (or `new_file_mode`
// when the file is new), and renamed over the target. A failure leaves the
// old content in place and is reported with the system's text
// ("Is a directory (os error 21)"). A file without any write permission bit
// is refused ("Permission denied (os error 13)"), whoever runs the program.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view content,
                                     mode_t new_file_mode = 0644);

// Gives the complete file `from` the name `to` unless `to` exists
// ("File exists (os error 17)"): a hard link where the filesystem has them,
// else (or when `try_link` is false) a rename that never replaces. `from`
// is gone afterwards either way.
Result<void> place_file_exclusively(const std::filesystem::path& from, const std::filesystem::path& to,
                                    bool try_link = true);

// Removes the temporary files that interrupted saves of `path` left beside
// it (they may hold the old secrets). Callers hold the path's save lock; a
// temporary file that a save is still writing is kept.
void remove_stale_temporaries(const std::filesystem::path& path);
// The same inside the folder open at `folder_fd`, for the file named
// `file_name` there: nothing outside that folder is looked at.
void remove_stale_temporaries_in(int folder_fd, const std::string& file_name);
// The name of the file whose save `entry` is a temporary of
// (".<name>.<16 hex digits>.tmp"); none for any other name.
std::optional<std::string> temporary_target(std::string_view entry);

// A first-come, first-served lock: waiters get it in the order they asked.
class FifoMutex {
public:
    void lock();
    void unlock();
    // The holder and everyone waiting, in all.
    std::size_t in_line();

private:
    std::mutex mutex_;
    std::condition_variable turn_changed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
};

// Serialises the saves of one file: every writer of a path takes its lock,
// so two saves never interleave and land in the order they were asked for.
// A load-change-save sequence may hold the lock across all three steps.
class PathLock {
public:
    explicit PathLock(const std::filesystem::path& path);
    ~PathLock();
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

    // How many hold or wait for the lock of `path` now: a save that lines
    // up behind a slow one shows here.
    static std::size_t in_line(const std::filesystem::path& path);

private:
    std::shared_ptr<FifoMutex> mutex_;
};

}  // namespace odb
