#include "core/url_credentials.h"

#include <array>

#include <fmt/format.h>

namespace odb {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t at, std::string_view what) {
    if (text.size() - at < what.size())
        return false;
    for (std::size_t i = 0; i < what.size(); ++i)
        if (lower(text[at + i]) != lower(what[i]))
            return false;
    return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view what, std::size_t from) {
    for (std::size_t at = from; at + what.size() <= text.size(); ++at)
        if (matches_at(text, at, what))
            return at;
    return std::string_view::npos;
}

// A character as it reads after `level` rounds of percent-encoding.
std::string encoded(char c, int level) {
    if (level == 0)
        return std::string(1, c);
    std::string out = "%";
    for (int i = 1; i < level; ++i)
        out += "25";
    return out + fmt::format("{:02X}", static_cast<unsigned char>(c));
}

// One round: the addresses written with `level` rounds of encoding.
std::string mask_at_level(std::string_view text, int level) {
    const std::string marker = encoded(':', level) + encoded('/', level) + encoded('/', level);
    const std::string at_sign = encoded('@', level);
    // An authority ends where its path, query or fragment begins; an encoded
    // one also where the value it sits in ends.
    std::array<std::string, 7> ends = {encoded('/', level), encoded('?', level), encoded('#', level)};
    if (level > 0)
        ends = {ends[0], ends[1], ends[2], "/", "?", "#", "&"};
    std::string out;
    std::size_t done = 0;
    for (std::size_t found = find_ignoring_case(text, marker, 0); found != std::string_view::npos;
         found = find_ignoring_case(text, marker, done)) {
        const std::size_t authority = found + marker.size();
        std::size_t end = authority;
        for (; end < text.size(); ++end) {
            bool ends_here = false;
            for (const auto& candidate : ends)
                ends_here = ends_here || (!candidate.empty() && matches_at(text, end, candidate));
            if (ends_here)
                break;
        }
        const std::size_t at = text.substr(authority, end - authority).rfind(at_sign);
        out += text.substr(done, authority - done);
        if (at != std::string_view::npos) {
            out += "***";
            done = authority + at;
        } else {
            done = authority;
        }
    }
    out += text.substr(done);
    return out;
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
    // Cheap for the usual line: no "://" and no "%3A" means no address.
    if (text.find("://") == std::string_view::npos && find_ignoring_case(text, "%3A", 0) == std::string_view::npos &&
        find_ignoring_case(text, "%253A", 0) == std::string_view::npos)
        return std::string(text);
    std::string masked(text);
    for (int level = 0; level <= 2; ++level)
        masked = mask_at_level(masked, level);
    return masked;
}

}  // namespace odb
