#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace odb::log {

enum class Level { error, warn, info, debug };

std::string_view to_string(Level level);

struct Record {
    Level level;
    std::string target;
    std::string text;
    bool operator==(const Record&) const = default;
};

// Receives every record the program writes, after the standard sinks.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Keeps every record in memory; tests install one to assert exact records.
class CaptureSink final : public Sink {
public:
    void write(const Record& record) override;
    std::vector<Record> records() const;
    // Only the texts of records with this target, in order.
    std::vector<std::string> texts(std::string_view target) const;
    bool contains(Level level, std::string_view target, std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Opens the program's outputs: standard output and a rotating log file
// (at most 40,000 bytes per file, three kept; mode 0600 in a folder of mode
// 0700) in `log_folder`. Without a call records go to standard output only.
// The file, here and at each rotation, is opened only as a regular file,
// without following a link or blocking; anything else at its name is set
// aside ("<name>.set-aside-N") and told. One that cannot be opened or moved
// on is told, the log goes on without it and it is tried again at a later
// write, after a pause, where the count of the lines it missed comes first;
// so too after lines a full disk kept out, each of which is in the file
// whole or not at all. A file removed while written (its folder too) is
// made anew within a pause.
void init(const std::filesystem::path& log_folder);

// Standard output on or off (tests keep their output quiet).
void set_console_output(bool enabled);

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Writes a record. Its text has the logins of its addresses masked and is
// cut to a tenth of a log file (see log_bound.h). Standard output and the
// log file get one line per record: its control characters are escaped
// there (see escaped()), so text from outside can neither start a line of
// its own nor reach a terminal as an escape sequence, and the cut is that
// of the line as written. Sinks get the text unescaped.
void write(Level level, std::string_view target, std::string text);

// The text as one line of the outputs: line feed, carriage return and tab as
// \n, \r and \t, the other C0 controls and DEL as \xHH, the C1 controls as
// \u{HH}; everything else as it is.
std::string escaped(std::string_view text);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    write(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Installs a CaptureSink for the lifetime of the object.
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& sink() { return *sink_; }
    CaptureSink* operator->() { return sink_.get(); }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace odb::log
