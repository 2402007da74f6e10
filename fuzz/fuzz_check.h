#pragma once

// What every target shares: the input as text, and a failed check that
// stops the run with its reason (libFuzzer keeps the input as a crash).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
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

}  // namespace odb::fuzz
