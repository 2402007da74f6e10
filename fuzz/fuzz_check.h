#pragma once

// What every target shares: the input as text, and a failed check that
// stops the run with its reason (libFuzzer keeps the input as a crash).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace odb::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

template <class... Args>
[[noreturn]] void check_failed(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "check failed: {}\n", fmt::format(format, std::forward<Args>(args)...));
    std::abort();
}

// The parts of an input made of several texts, split at "\n%%\n" (the seeds
// are written that way); missing parts are empty.
template <std::size_t N>
std::array<std::string_view, N> split_parts(std::string_view text) {
    std::array<std::string_view, N> parts{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        auto at = text.find("\n%%\n");
        if (at == std::string_view::npos) {
            parts[i] = text;
            return parts;
        }
        parts[i] = text.substr(0, at);
        text.remove_prefix(at + 4);
    }
    parts[N - 1] = text;
    return parts;
}

// A record's text as its writer gives it: a writer that can fail must not
// fail for a value that was read.
template <class Written>
std::string written_text(Written&& written, std::string_view file) {
    if constexpr (std::is_convertible_v<Written, std::string>) {
        return std::forward<Written>(written);
    } else {
        if (!written)
            check_failed("a {} that reads cannot be written: {}", file, written.error().message());
        return *std::forward<Written>(written);
    }
}

// What the input read as and what its written text read back as.
template <class T>
struct RoundTrip {
    T read;
    T again;
};

// The round trip of a file's record: what `read` accepts is written, the
// written text reads again and writes to the same text. None when the input
// does not read.
template <class Read, class Write>
auto check_round_trip(std::string_view file, std::string_view text, Read read, Write write)
    -> std::optional<RoundTrip<typename std::invoke_result_t<Read, std::string_view>::value_type>> {
    auto value = read(text);
    if (!value)
        return std::nullopt;
    auto written = written_text(write(*value), file);
    auto again = read(std::string_view(written));
    if (!again)
        check_failed("written {} does not read: {}\n{}", file, again.error().message(), written);
    auto rewritten = written_text(write(*again), file);
    if (rewritten != written)
        check_failed("{} changes on a second round:\n{}\n---\n{}", file, written, rewritten);
    return RoundTrip<std::remove_cvref_t<decltype(*value)>>{std::move(*value), std::move(*again)};
}

}  // namespace odb::fuzz
