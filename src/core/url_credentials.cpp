#include "core/url_credentials.h"

#include <algorithm>
#include <array>
#include <optional>

namespace odb {
namespace {

// How a character of an address is written: as it is (level 0), or
// percent-encoded once ("%40", level 1) or twice ("%2540", level 2).
struct Written {
    std::size_t length;
    int level;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hex_is(std::string_view text, std::size_t at, char c) {
    return text.size() - at >= 2 && hex_value(text[at]) == static_cast<unsigned char>(c) >> 4 &&
           hex_value(text[at + 1]) == (static_cast<unsigned char>(c) & 0x0F);
}

std::optional<Written> written_at(std::string_view text, std::size_t at, char c) {
    if (at >= text.size())
        return std::nullopt;
    if (text[at] == c)
        return Written{1, 0};
    if (text[at] != '%')
        return std::nullopt;
    if (hex_is(text, at + 1, c))
        return Written{3, 1};
    if (hex_is(text, at + 1, '%') && text.size() - at >= 5 && hex_is(text, at + 3, c))
        return Written{5, 2};
    return std::nullopt;
}

// A slash also as JSON may escape it ("\/").
std::optional<Written> slash_at(std::string_view text, std::size_t at) {
    if (text.substr(at).starts_with("\\/"))
        return Written{2, 0};
    return written_at(text, at, '/');
}

// "://" in any of the ways above ("%3A//", "%3A%2F%2F", ":\/\/"); the
// address's level is that of its slashes: an encoded address is a value
// inside another's query, whose login is encoded as its slashes are.
std::optional<Written> marker_at(std::string_view text, std::size_t at) {
    const auto colon = written_at(text, at, ':');
    if (!colon)
        return std::nullopt;
    const auto first = slash_at(text, at + colon->length);
    if (!first)
        return std::nullopt;
    const auto second = slash_at(text, at + colon->length + first->length);
    if (!second)
        return std::nullopt;
    return Written{colon->length + first->length + second->length, std::max(first->level, second->level)};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where an address of `level` ends. Not at "/", "?" or "#": a password
// typed as it is may hold them, and "@" too. An encoded address also ends
// where the value it sits in does, at a "&" or "#" written less encoded
// than itself.
bool ends_at(std::string_view text, std::size_t at, int level) {
    if (is_space(text[at]) || text[at] == '"' || text[at] == '\'')
        return true;
    return std::ranges::any_of(std::array{'&', '#'}, [&](char delimiter) {
        auto written = written_at(text, at, delimiter);
        return written && written->level < level;
    });
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    // How far each level's addresses were read: from there on to the end of
    // one, none holds a login (the login ends at the last "@"), so a text of
    // many addresses is read once per level, not once per address.
    std::array<std::size_t, 3> read_to{};
    for (std::size_t i = 0; i < text.size();) {
        const auto marker = (text[i] == ':' || text[i] == '%') ? marker_at(text, i) : std::nullopt;
        if (!marker) {
            ++i;
            continue;
        }
        const std::size_t authority = i + marker->length;
        i = authority;
        if (authority < read_to[marker->level])
            continue;
        // The login ends at the last "@" of the address, written at most as
        // encoded as the address (a more encoded one is inside the login).
        std::optional<std::size_t> login_end;
        std::size_t end = authority;
        while (end < text.size() && !ends_at(text, end, marker->level)) {
            if (auto at = written_at(text, end, '@'); at && at->level <= marker->level) {
                login_end = end;
                end += at->length;
            } else {
                ++end;
            }
        }
        read_to[marker->level] = end;
        if (!login_end)
            continue;
        out.append(text.substr(done, authority - done));
        out += "***";
        done = *login_end;
        i = *login_end;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace odb
