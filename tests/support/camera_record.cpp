#include "support/camera_record.h"

#include <charconv>
#include <vector>

#include "core/regular_file.h"

namespace odb::testing {
namespace {

// Far more than "<pid> <node name> <start time>" takes.
constexpr std::size_t kRecordLimit = 1024;

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos)
            break;
        auto end = text.find_first_of(" \t\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<CameraRecord> parse_camera_record(std::string_view text) {
    auto fields = words(text);
    if (fields.size() != 2 && fields.size() != 3)
        return std::nullopt;
    auto pid = number<pid_t>(fields[0]);
    if (!pid || *pid <= 1)
        return std::nullopt;
    CameraRecord record{{*pid, std::nullopt}, std::string(fields[1])};
    if (fields.size() == 3) {
        record.process.start_time = number<std::uint64_t>(fields[2]);
        if (!record.process.start_time)
            return std::nullopt;
    }
    return record;
}

std::optional<CameraRecord> read_camera_record(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kRecordLimit, Links::refuse, "too large for a camera record");
    if (!text)
        return std::nullopt;
    return parse_camera_record(*text);
}

}  // namespace odb::testing
