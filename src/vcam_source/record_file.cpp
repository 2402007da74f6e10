/*
 * Writes a record file by creating a fresh temporary in the same directory and renaming it over
 * the path. A record is removed only while it still begins with this process's pid and is the same
 * file that was read.
 */
#include "vcam_source/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "core/regular_file.h"

namespace odb::vcam_source {
namespace {

std::filesystem::path temporary_for(const std::filesystem::path& path) {
    // Seeded once per process; each call draws 64 bits, which are shown as 16 hex digits.
    static std::mt19937_64 generator{std::random_device{}()};
    return path.parent_path() / fmt::format(".{}.{:016x}.tmp", path.filename().string(), generator());
}

}  // namespace

Result<void> replace_record_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary;
    FileDescriptor file;
    // Another file at a fresh random name is someone's doing: a few more
    // names, then give up.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = temporary_for(path);
        // O_EXCL with O_NOFOLLOW fails on any existing name or link instead of writing through it;
        // only EEXIST leads to another try.
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST)
            return std::unexpected(call_error("open", errno));
    }
    if (!file)
        return std::unexpected(call_error("open", EEXIST));
    ::flock(file.get(), LOCK_EX | LOCK_NB);
    // Every failure after creation unlinks the temporary, so no stray file is left behind.
    auto abandon = [&](std::string_view call, int error) {
        ::unlink(temporary.c_str());
        return std::unexpected(call_error(call, error));
    };
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon("write", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The close result is checked before the rename, so a failed close leaves the old record in
    // place.
    if (file.close() != 0)
        return abandon("close", errno);
    // The rename replaces the path in a single step, so readers see either the old record or the
    // new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return abandon("rename", errno);
    return {};
}

void remove_own_record_file(const std::filesystem::path& path, pid_t pid) {
    auto file = open_regular_file(path, Links::refuse);
    if (!file)
        return;
    char buffer[64];
    ssize_t n = 0;
    do
        n = ::read(file->get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    // Only the first 64 bytes are read; an empty or unreadable file is left alone.
    if (n <= 0)
        return;
    const char* end = buffer + n;
    long recorded = 0;
    auto [after, error] = std::from_chars(buffer, end, recorded);
    // The pid must be followed by a space, a newline or the end of the bytes read: "123 cam"
    // matches pid 123, but "1234 cam" does not.
    if (error != std::errc() || recorded != pid || (after != end && *after != ' ' && *after != '\n'))
        return;
    // Still the file that was read: one renamed over it since is not ours.
    struct stat opened{}, named{};
    if (::fstat(file->get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return;
    ::unlink(path.c_str());
}

}  // namespace odb::vcam_source
