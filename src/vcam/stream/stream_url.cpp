/*
 * Checks and rewrites stream addresses before they reach the relay or a player, comparing schemes
 * without regard to ASCII letter case.
 */
#include "vcam/stream/stream_url.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace odb::vcam {
namespace {

// Only A to Z are folded; other bytes compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Result<void> check_relay_source(std::string_view url) {
    static constexpr std::array<std::string_view, 5> kAccepted = {"rtsp", "rtsps", "rtspx", "http", "https"};
    std::size_t marker = url.find("://");
    bool accepted = marker != std::string_view::npos &&
                    std::ranges::any_of(kAccepted, [&](std::string_view scheme) {
                        return equal_ignoring_case(url.substr(0, marker), scheme);
                    });
    if (!accepted)
        return fail(fmt::format("Unsupported stream URL: {}", mask_url_credentials(url)));
    return {};
}

std::string relay_source_url(std::string_view url) {
    constexpr std::string_view secure = "rtsps://";
    if (url.size() >= secure.size() && equal_ignoring_case(url.substr(0, secure.size()), secure))
        return "rtspx://" + std::string(url.substr(secure.size()));
    return std::string(url);
}

Result<void> check_player_url(std::string_view url) {
    if (url.starts_with('-'))
        return fail(fmt::format("Invalid stream URL: {}", mask_url_credentials(url)));
    return {};
}

}  // namespace odb::vcam
