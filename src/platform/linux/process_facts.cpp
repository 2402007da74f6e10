/*
 * Reads facts about a process from /proc (its stat line, arguments, executable, open regular files
 * and owner) and returns each as a value or a LookFailure. A failing call's errno goes through
 * look_failure: ESRCH and ENOENT mean gone, any other error cannot_tell. answer_of turns gone into
 * no, and process_running builds its answer on read_process_stat. Every reader takes a pid of zero
 * or below as gone without touching /proc.
 */
#include "platform/process_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/proc_file.h"

namespace odb::platform {

LookFailure look_failure(int error_number) { return means_gone(error_number) ? LookFailure::gone : LookFailure::cannot_tell; }

ProcessAnswer answer_of(LookFailure failure) {
    return failure == LookFailure::gone ? ProcessAnswer::no : ProcessAnswer::cannot_tell;
}

// ESRCH and ENOENT count as the process being gone; every other error number leaves the answer at
// cannot_tell.
bool means_gone(int error_number) { return error_number == ESRCH || error_number == ENOENT; }

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    // The name in parentheses may hold anything, blanks and ')' included.
    auto name_end = text.rfind(')');
    // rfind finds the last ')', so a name holding ')' cannot shift the fields: in "12 (a) b) S 1
    // 12 ..." the name is "a) b" and the fields start at "S".
    if (name_end == std::string_view::npos)
        return std::nullopt;
    auto fields = proc_fields(text.substr(name_end + 1));
    // From the state on: the group is the 5th field of the line, the start time the 22nd.
    if (fields.size() < 20 || fields[0].size() != 1)
        return std::nullopt;
    // Counted from the state at index 0, index 2 is the group and index 19 the start time; if
    // either fails to parse, the whole line is rejected.
    auto group = parse_proc_number<pid_t>(fields[2]);
    auto start_time = parse_proc_number<std::uint64_t>(fields[19]);
    if (!group || !start_time)
        return std::nullopt;
    return ProcessStat{fields[0][0], *group, *start_time};
}

namespace {

// Reads /proc/<pid>/<name> whole; an error from read_proc_file is mapped so that a vanished
// process reads as gone.
Look<std::string> read_fact(pid_t pid, std::string_view name) {
    if (pid <= 0)
        return std::unexpected(LookFailure::gone);
    std::string text;
    if (int error = read_proc_file(fmt::format("/proc/{}/{}", pid, name), text))
        return std::unexpected(look_failure(error));
    return text;
}

}  // namespace

Look<ProcessStat> read_process_stat(pid_t pid) {
    auto text = read_fact(pid, "stat");
    if (!text)
        return std::unexpected(text.error());
    auto stat = parse_process_stat(*text);
    // The kernel always writes the whole line: another text is no answer.
    if (!stat)
        return std::unexpected(LookFailure::cannot_tell);
    return *stat;
}

Look<std::vector<std::string>> read_process_arguments(pid_t pid) {
    auto text = read_fact(pid, "cmdline");
    if (!text)
        return std::unexpected(text.error());
    return arguments_in_cmdline(*text);
}

Look<std::filesystem::path> read_process_executable(pid_t pid) {
    if (pid <= 0)
        return std::unexpected(LookFailure::gone);
    const std::string link = fmt::format("/proc/{}/exe", pid);
    // Starts at 4096 bytes and doubles while readlink fills the buffer, because a full buffer may
    // hold a cut target; a 5000-byte target first returns 4096, the buffer grows to 8192 and the
    // second read fits.
    std::string target(4096, '\0');
    for (;;) {
        ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0)
            return std::unexpected(look_failure(errno));
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    // The kernel's mark of a file removed or renamed over since the start.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target.ends_with(kDeleted))
        target.resize(target.size() - kDeleted.size());
    return std::filesystem::path(std::move(target));
}

Look<std::vector<OpenFile>> read_process_open_files(pid_t pid) {
    if (pid <= 0)
        return std::unexpected(LookFailure::gone);
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors)
        return std::unexpected(look_failure(errno));
    std::vector<OpenFile> files;
    int listing_error = 0;
    for (;;) {
        // errno is cleared so that a null entry can tell the end of the listing (errno still 0)
        // from a read error.
        errno = 0;
        dirent* entry = ::readdir(descriptors);
        if (!entry) {
            listing_error = errno;
            break;
        }
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.')
            continue;
        const std::string link = folder + "/" + entry->d_name;
        // A descriptor closed meanwhile is no file it holds.
        struct stat target{};
        if (::stat(link.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
            continue;
        char text[4096];
        ssize_t length = ::readlink(link.c_str(), text, sizeof text);
        // A target that is empty or fills the whole buffer is skipped, not read again with a
        // larger one.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
            continue;
        // Device and inode come from stat through the link, so they still name the file when its
        // path has been removed.
        OpenFile file{target.st_dev, target.st_ino, {}, false};
        std::string_view named(text, static_cast<std::size_t>(length));
        constexpr std::string_view kDeleted = " (deleted)";
        if (named.ends_with(kDeleted)) {
            named.remove_suffix(kDeleted.size());
            file.removed = true;
        }
        file.path = std::string(named);
        files.push_back(std::move(file));
    }
    ::closedir(descriptors);
    // A listing cut short has not seen every file.
    if (listing_error != 0)
        return std::unexpected(look_failure(listing_error));
    return files;
}

Look<uid_t> read_process_owner(pid_t pid) {
    if (pid <= 0)
        return std::unexpected(LookFailure::gone);
    struct stat owner{};
    // The owner is the uid that owns the /proc/<pid> folder.
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &owner) != 0)
        return std::unexpected(look_failure(errno));
    return owner.st_uid;
}

ProcessAnswer process_running(pid_t pid) {
    if (pid <= 0)
        return ProcessAnswer::no;
    auto stat = read_process_stat(pid);
    // A stat that reads and parses but reports ended gives no; a failed read gives no only when
    // the process is gone, else cannot_tell.
    if (stat)
        return stat->ended() ? ProcessAnswer::no : ProcessAnswer::yes;
    return answer_of(stat.error());
}

// Splits at each NUL, and a trailing NUL adds no empty argument because the loop stops when start
// reaches the end: "a\0b\0" gives {a, b}, "a\0\0b" gives {a, "", b}, and text without a NUL is one
// argument.
std::vector<std::string> arguments_in_cmdline(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace odb::platform
