#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <atomic>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace odb::log {
namespace {

constexpr std::size_t kMaxLogFileBytes = 40'000;
constexpr std::size_t kKeptLogFiles = 3;

struct Facility {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::logger> file;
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
    std::shared_ptr<spdlog::logger> file;
    auto path = log_folder / "orvanta-desk-bridge.log";
    // spdlog opens the file by name and waits: a FIFO in its place would
    // hold the start until someone read it.
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        write(Level::warn, "app_lib", "Could not open the log file: not a regular file");
        return;
    }
    try {
        // Neither the programs we start nor the restarted program inherit the
        // file (each rotation opens it again).
        spdlog::file_event_handlers handlers;
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            if (file)
                ::fcntl(::fileno(file), F_SETFD, ::fcntl(::fileno(file), F_GETFD) | FD_CLOEXEC);
        };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path.string(), kMaxLogFileBytes, kKeptLogFiles, false, handlers);
        file = std::make_shared<spdlog::logger>("file", std::move(sink));
        file->set_pattern("[%Y-%m-%d][%H:%M:%S][%v");
        file->set_level(spdlog::level::debug);
        file->flush_on(spdlog::level::debug);
    } catch (const spdlog::spdlog_ex& e) {
        // Without a log file the program still runs and logs to standard output.
        write(Level::warn, "app_lib", fmt::format("Could not open the log file: {}", e.what()));
        return;
    }
    std::lock_guard lock(f.mutex);
    f.file = std::move(file);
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
    {
        std::lock_guard lock(f.mutex);
        sinks = f.sinks;
        file = f.file;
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
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace odb::log
