#pragma once

// A file of /proc read whole with plain reads. A process that ends while
// its file is read makes the read fail (ESRCH): that is an answer to give
// back, never an exception (a stream's buffer throws on it).

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace odb::platform {

// 0 with the file's bytes in `text`, or the errno of the failed open or read.
int read_proc_file(const std::string& path, std::string& text);

// The blank- and line-separated fields of a /proc text, views into it.
std::vector<std::string_view> proc_fields(std::string_view text);

// A whole field as a number, or none when any of it is not a digit of `base`.
template <typename Number>
std::optional<Number> parse_proc_number(std::string_view text, int base = 10) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace odb::platform
