#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/file_descriptor.h"
#include "core/os_error.h"
#include "core/regular_file.h"

namespace odb::log {
namespace {

constexpr std::size_t kMaxLogFileBytes = 40'000;
constexpr std::size_t kKeptLogFiles = 3;

// The log file for writing at its end: made anew where nothing is, or the
// regular file that is there, never through a link. A FIFO in its place is
// not opened (an open of one waits for a reader, here under the log's lock,
// and every thread that logs would wait with it).
Result<FileDescriptor> open_log_file(const std::filesystem::path& path, bool truncate) {
    // O_EXCL opens nothing that is already there, a link included.
    FileDescriptor made(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK |
                                                 O_NOCTTY | O_CLOEXEC,
                               0666));
    if (made)
        return made;
    if (errno != EEXIST)
        return std::unexpected(os_error(errno));
    auto file = TRY(open_regular_file(path, Links::refuse, Access::append));
    if (truncate && ::ftruncate(file.get(), 0) != 0)
        return std::unexpected(os_error(errno));
    return file;
}

// orvanta-desk-bridge.log, then .1.log, .2.log, ... as it rotates.
std::filesystem::path rotated_name(const std::filesystem::path& path, std::size_t index) {
    if (index == 0)
        return path;
    auto name = path;
    return name.replace_filename(fmt::format("{}.{}{}", path.stem().string(), index, path.extension().string()));
}

// The rotating log file over a descriptor of ours: at most kMaxLogFileBytes
// per file, kKeptLogFiles kept besides the current one. Neither the programs
// we start nor the restarted program inherit it.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path path, FileDescriptor file) : path_(std::move(path)), file_(std::move(file)) {
        struct stat info{};
        if (::fstat(file_.get(), &info) == 0)
            size_ = static_cast<std::size_t>(info.st_size);
    }

    // Why the file was lost at a rotation, once; the sink then writes nothing.
    std::optional<std::string> take_lost() {
        if (!lost_.load())
            return std::nullopt;
        std::lock_guard lock(mutex_);
        if (told_)
            return std::nullopt;
        told_ = true;
        return lost_reason_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (!file_)
            return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        if (size_ > 0 && size_ + line.size() > kMaxLogFileBytes) {
            rotate();
            if (!file_)
                return;
        }
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(file_.get(), data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // a full disk: the line is lost, the program goes on
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        size_ += line.size() - left;
    }

    void flush_() override {}

private:
    void rotate() {
        file_.reset();
        for (std::size_t i = kKeptLogFiles; i > 0; --i)
            if (::rename(rotated_name(path_, i - 1).c_str(), rotated_name(path_, i).c_str()) != 0 && errno != ENOENT)
                break;  // the current file is then begun anew where it is
        auto opened = open_log_file(path_, true);
        if (!opened) {
            lost_reason_ = opened.error().message();
            lost_ = true;
            return;
        }
        file_ = std::move(*opened);
        size_ = 0;
    }

    const std::filesystem::path path_;
    FileDescriptor file_;
    std::size_t size_ = 0;
    std::atomic<bool> lost_{false};
    std::string lost_reason_;
    bool told_ = false;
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
    std::error_code ignored;
    std::filesystem::create_directories(log_folder, ignored);
    auto path = log_folder / "orvanta-desk-bridge.log";
    auto opened = open_log_file(path, false);
    if (!opened) {
        // Without a log file the program still runs and logs to standard output.
        write(Level::warn, "app_lib", fmt::format("Could not open the log file: {}", opened.error().message()));
        return;
    }
    auto sink = std::make_shared<RotatingFileSink>(path, std::move(*opened));
    auto file = std::make_shared<spdlog::logger>("file", sink);
    file->set_pattern("[%Y-%m-%d][%H:%M:%S][%v");
    file->set_level(spdlog::level::debug);
    std::lock_guard lock(f.mutex);
    f.file = std::move(file);
    f.file_sink = std::move(sink);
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

std::string escaped(std::string_view text) {
    const auto is_control = [&](std::size_t i) {
        auto c = static_cast<unsigned char>(text[i]);
        return c < 0x20 || c == 0x7F ||
               (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                static_cast<unsigned char>(text[i + 1]) >= 0x80);
    };
    std::size_t first = 0;
    while (first < text.size() && !is_control(first))
        ++first;
    if (first == text.size())
        return std::string(text);
    std::string out(text.substr(0, first));
    for (std::size_t i = first; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!is_control(i)) {
            out += text[i];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0xC2) {
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(text[++i]));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string text) {
    auto& f = facility();
    Record record{level, std::string(target), std::move(text)};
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
        auto line = escaped(record.text);
        if (f.console_enabled)
            f.console->log(to_spdlog(level), "{}][{}] {}", record.target, level_text, line);
        if (file)
            file->log(to_spdlog(level), "{}][{}] {}", record.target, level_text, line);
    }
    for (auto& sink : sinks)
        sink->write(record);
    // A file lost at a rotation is told as one refused at the start, and let go.
    if (auto lost = file_sink ? file_sink->take_lost() : std::nullopt) {
        {
            std::lock_guard lock(f.mutex);
            if (f.file_sink == file_sink) {
                f.file.reset();
                f.file_sink.reset();
            }
        }
        write(Level::warn, "app_lib", fmt::format("Could not open the log file: {}", *lost));
    }
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace odb::log
