#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/file_descriptor.h"
#include "core/log_bound.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/url_credentials.h"

namespace odb::log {
namespace {

constexpr std::size_t kMaxLogFileBytes = 40'000;
constexpr std::size_t kKeptLogFiles = 3;
// A record's text in the outputs: a tenth of a file, so that one record can
// neither fill a file nor push every earlier line out of the files.
constexpr std::size_t kMaxRecordBytes = 4'000;
// How long a log file that cannot be written is left before it is tried again.
constexpr auto kReopenPause = std::chrono::seconds(1);

// The log file for writing at its end: made anew where nothing is, or the
// regular file that is there, never through a link. A FIFO in its place is
// not opened (an open of one waits for a reader, here under the log's lock,
// and every thread that logs would wait with it).
Result<FileDescriptor> open_log_file(const std::filesystem::path& path) {
    // O_EXCL opens nothing that is already there, a link included.
    FileDescriptor made(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                                                 O_NOCTTY | O_CLOEXEC,
                               0600));
    if (made)
        return made;
    if (errno != EEXIST)
        return std::unexpected(os_error(errno));
    return open_regular_file(path, Links::refuse, Access::append);
}

// The folder, made where it is missing; it is the user's alone, as its
// files are, and never through a link.
void make_log_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); opened)
        (void)::fchmod(opened.get(), 0700);
}

// What follows the name of something set aside, as in the camera folder:
// "<name>.set-aside-N".
constexpr std::string_view kSetAsideMark = ".set-aside-";

// Anything but a regular file at the log's own name (a FIFO, a link, a
// folder) is moved aside, never opened, followed or removed: it is not ours
// to remove, and the log file belongs there. What was done, for the log;
// none when nothing odd stood there or it could not be moved.
std::optional<std::string> set_aside_odd_file(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    auto aside = path;
    aside += fmt::format("{}{}", kSetAsideMark, std::chrono::system_clock::now().time_since_epoch().count());
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return std::nullopt;
    return fmt::format("'{}' is not a regular file; set it aside as '{}'", path.string(), aside.string());
}

// orvanta-desk-bridge.log, then .1.log, .2.log, ... as it rotates.
std::filesystem::path rotated_name(const std::filesystem::path& path, std::size_t index) {
    if (index == 0)
        return path;
    auto name = path;
    return name.replace_filename(fmt::format("{}.{}{}", path.stem().string(), index, path.extension().string()));
}

// The text cut to at most `limit` bytes at the start of a character, the
// rest told by its size.
std::string cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return fmt::format("{}\u2026 ({} of {} bytes)", text.substr(0, end), end, text.size());
}

// The rotating log file over a descriptor of ours: at most kMaxLogFileBytes
// per file, kKeptLogFiles kept besides the current one. Neither the programs
// we start nor the restarted program inherit it. A file that cannot be
// opened or moved on is tried again at a later write, after a pause, and
// one removed while written (its folder too) is made anew within a pause.
// A line is written whole or not at all, so a full disk leaves no half line
// for the next to join. The lines that did not reach a file are counted and
// the count is written first when one can be written again. A name of the
// rotation that holds something other than a regular file is passed over,
// never removed; at the log's own name it is set aside.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingFileSink(std::filesystem::path path) : path_(std::move(path)) { (void)open_anew(); }

    // What the log must say about its file (why it is not written, what is
    // in the rotation's way), each once; the caller writes them.
    std::vector<std::string> take_notices() {
        if (!has_notices_.load())
            return {};
        std::lock_guard lock(mutex_);
        has_notices_ = false;
        return std::exchange(notices_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (file_ && !still_named())
            (void)open_anew();  // written in vain so far: its folder or the file was removed
        if (!file_ && !reopen()) {
            ++lost_lines_;
            return;
        }
        spdlog::memory_buf_t text;  // the count of the lines lost, then the line
        if (torn_)
            text.push_back('\n');
        if (lost_lines_ > 0) {
            const auto lost =
                fmt::format("app_lib][WARN] {} log line{} could not be written to the log file before this one",
                            lost_lines_, lost_lines_ == 1 ? "" : "s");
            formatter_->format(spdlog::details::log_msg(message.logger_name, spdlog::level::warn, lost), text);
        }
        if (size_ > 0 && size_ + text.size() + line.size() > kMaxLogFileBytes && !rotate()) {
            ++lost_lines_;
            return;
        }
        text.append(line.data(), line.data() + line.size());
        if (!append(text)) {
            ++lost_lines_;
            return;
        }
        lost_lines_ = 0;
    }

    void flush_() override {}

private:
    // The text whole, or nothing of it: what a full disk let in of it is
    // cut off again. False when it is not in the file.
    bool append(const spdlog::memory_buf_t& text) {
        const off_t end = ::lseek(file_.get(), 0, SEEK_END);
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(file_.get(), data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (left == 0) {
            size_ += text.size();
            torn_ = false;
            return true;
        }
        if (left < text.size()) {
            // Where the part cannot be cut off, the next text begins on a line of its own.
            if (end >= 0 && ::ftruncate(file_.get(), end) == 0) {
                size_ = static_cast<std::size_t>(end);
            } else {
                torn_ = true;
                size_ += text.size() - left;
            }
        }
        return false;
    }

    void adopt(FileDescriptor file) {
        file_ = std::move(file);
        // The log tells what the user did and where: for the user alone.
        (void)::fchmod(file_.get(), 0600);
        struct stat info{};
        size_ = ::fstat(file_.get(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
        failing_ = false;
        torn_ = false;
        named_checked_at_ = std::chrono::steady_clock::now();
    }

    // The file is let go until a later write; the reason is told once for
    // each stretch without a file.
    void lose(std::string reason) {
        file_.reset();
        retry_at_ = std::chrono::steady_clock::now() + kReopenPause;
        if (!failing_)
            notice(std::move(reason));
        failing_ = true;
    }

    void notice(std::string text) {
        notices_.push_back(std::move(text));
        has_notices_ = true;
    }

    bool reopen() { return std::chrono::steady_clock::now() >= retry_at_ && open_anew(); }

    // Whether the file still has a name, looked at once a pause: removed
    // (with its folder, say), every line written to it would be lost.
    bool still_named() {
        const auto now = std::chrono::steady_clock::now();
        if (now - named_checked_at_ < kReopenPause)
            return true;
        named_checked_at_ = now;
        struct stat info{};
        return ::fstat(file_.get(), &info) != 0 || info.st_nlink > 0;
    }

    bool open_anew() {
        file_.reset();
        // Made again as at the start when it was removed; one that is there
        // keeps the mode it was given since.
        if (const auto folder = path_.parent_path(); ::access(folder.c_str(), F_OK) != 0 && errno == ENOENT)
            make_log_folder(folder);
        auto opened = open_log_file(path_);
        if (!opened) {
            if (auto set_aside = set_aside_odd_file(path_)) {
                notice(std::move(*set_aside));
                opened = open_log_file(path_);
            }
        }
        if (!opened) {
            lose(fmt::format("Could not open the log file: {}", opened.error().message()));
            return false;
        }
        adopt(std::move(*opened));
        return true;
    }

    bool rotate() {
        // Only the file we write is moved on: whatever was put at its name
        // meanwhile is not ours to move.
        struct stat ours{}, named{};
        const bool ours_is_there = ::fstat(file_.get(), &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                                   ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
        file_.reset();
        if (ours_is_there && !move_on()) {
            lose(fmt::format("Could not rotate the log file: {}", os_error(errno).message()));
            return false;
        }
        return open_anew();
    }

    // Moves the current file to the first kept name and each kept file one
    // on, over the names that hold a regular file or nothing; false (errno
    // set) when the current file could not be moved, which then stays whole.
    bool move_on() {
        std::vector<std::filesystem::path> kept;
        for (std::size_t i = 1; i <= kKeptLogFiles; ++i) {
            auto name = rotated_name(path_, i);
            struct stat info{};
            if (::lstat(name.c_str(), &info) == 0 ? S_ISREG(info.st_mode) : errno == ENOENT) {
                kept.push_back(std::move(name));
            } else if (!passed_over_[i - 1]) {
                passed_over_[i - 1] = true;
                notice(fmt::format("The log rotation passes over '{}': it is not a regular file", name.string()));
            }
        }
        if (kept.empty())  // nowhere to keep it: the file begins anew
            return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
        // A kept file that cannot be moved on is replaced by a newer one.
        for (std::size_t i = kept.size() - 1; i > 0; --i)
            (void)::rename(kept[i - 1].c_str(), kept[i].c_str());
        return ::rename(path_.c_str(), kept.front().c_str()) == 0;
    }

    const std::filesystem::path path_;
    FileDescriptor file_;
    std::size_t size_ = 0;
    std::chrono::steady_clock::time_point retry_at_{};
    std::chrono::steady_clock::time_point named_checked_at_{};
    bool failing_ = false;
    bool torn_ = false;  // the file ends in part of a line
    std::uint64_t lost_lines_ = 0;
    std::array<bool, kKeptLogFiles> passed_over_{};
    std::atomic<bool> has_notices_{false};
    std::vector<std::string> notices_;
};

struct Facility {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::logger> file;
    std::shared_ptr<RotatingFileSink> file_sink;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::atomic<bool> console_enabled{true};
};

Facility& facility() {
    static Facility* instance = [] {
        auto* f = new Facility;  // never destroyed: threads may log during exit
        f->console = std::make_shared<spdlog::logger>(
            "console", std::make_shared<spdlog::sinks::stdout_sink_mt>());
        f->console->set_pattern("[%Y-%m-%d][%H:%M:%S][%v");
        f->console->set_level(spdlog::level::debug);
        return f;
    }();
    return *instance;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    }
    return spdlog::level::info;
}

}  // namespace

std::string_view to_string(Level level) {
    switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    }
    return "INFO";
}

void CaptureSink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::texts(std::string_view target) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    for (const auto& record : records_)
        if (record.target == target)
            result.push_back(record.text);
    return result;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.text == text;
    });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void init(const std::filesystem::path& log_folder) {
    auto& f = facility();
    make_log_folder(log_folder);
    // Without a log file the program still runs and logs to standard output,
    // and the file is tried again at later writes.
    auto sink = std::make_shared<RotatingFileSink>(log_folder / "orvanta-desk-bridge.log");
    auto file = std::make_shared<spdlog::logger>("file", sink);
    file->set_pattern("[%Y-%m-%d][%H:%M:%S][%v");
    // The files hold a fixed 160 KB: debug detail (a whole notifications.toml,
    // a line per profile) would push out the failures a user comes looking for.
    file->set_level(spdlog::level::info);
    {
        std::lock_guard lock(f.mutex);
        f.file = std::move(file);
        f.file_sink = sink;
    }
    for (auto& notice : sink->take_notices())
        write(Level::warn, "app_lib", std::move(notice));
}

void set_console_output(bool enabled) { facility().console_enabled = enabled; }

void add_sink(std::shared_ptr<Sink> sink) {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    f.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
    auto& f = facility();
    std::lock_guard lock(f.mutex);
    std::erase(f.sinks, sink);
}

namespace {

// The text as one line of the outputs, at most `limit` bytes of it as
// written: a text cut short ends at the start of a character with the part
// of it shown and the size it had ("… (1332 of 8000 bytes)"), so no escape
// is cut in two.
std::string escaped_within(std::string_view text, std::size_t limit) {
    const auto is_control = [&](std::size_t i) {
        auto c = static_cast<unsigned char>(text[i]);
        return c < 0x20 || c == 0x7F ||
               (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                static_cast<unsigned char>(text[i + 1]) >= 0x80);
    };
    const auto starts_character = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
    std::size_t first = 0, start = 0;  // the last start of a character
    for (; first < text.size() && first < limit && !is_control(first); ++first)
        if (starts_character(first))
            start = first;
    if (first == text.size())
        return std::string(text);
    std::string out(text.substr(0, first));
    std::size_t start_written = start;
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool control = is_control(i);
        if (starts_character(i)) {
            start = i;
            start_written = out.size();
        }
        std::string piece;
        if (!control)
            piece = text[i];
        else if (c == '\n')
            piece = "\\n";
        else if (c == '\r')
            piece = "\\r";
        else if (c == '\t')
            piece = "\\t";
        else if (c == 0xC2)
            piece = fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[i + 1]));
        else
            piece = fmt::format("\\x{:02x}", c);
        if (out.size() + piece.size() > limit) {
            out.resize(start_written);
            return fmt::format("{}\u2026 ({} of {} bytes)", out, start, text.size());
        }
        out += piece;
        if (control && c == 0xC2)
            ++i;
    }
    return out;
}

}  // namespace

std::string escaped(std::string_view text) { return escaped_within(text, std::string_view::npos); }

std::string bounded(std::string_view text, std::size_t limit) { return cut(mask_url_credentials(text), limit); }

void write(Level level, std::string_view target, std::string text) {
    auto& f = facility();
    const auto masked = mask_url_credentials(text);
    Record record{level, std::string(target), cut(masked, kMaxRecordBytes)};
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<spdlog::logger> file;
    std::shared_ptr<RotatingFileSink> file_sink;
    {
        std::lock_guard lock(f.mutex);
        sinks = f.sinks;
        file = f.file;
        file_sink = f.file_sink;
    }
    auto level_text = to_string(level);
    if (f.console_enabled || file) {
        // The bound is that of the line as written: escaped, one control
        // character takes up to six bytes.
        auto line = escaped_within(masked, kMaxRecordBytes);
        if (f.console_enabled)
            f.console->log(to_spdlog(level), "{}][{}] {}", record.target, level_text, line);
        if (file)
            file->log(to_spdlog(level), "{}][{}] {}", record.target, level_text, line);
    }
    for (auto& sink : sinks)
        sink->write(record);
    if (file_sink)
        for (auto& notice : file_sink->take_notices())
            write(Level::warn, "app_lib", std::move(notice));
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace odb::log
