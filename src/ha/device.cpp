#include "ha/device.h"

#include <glib.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"

namespace odb::ha {
namespace {

constexpr gunichar kCapitalIWithDot = 0x0130;
constexpr gunichar kCapitalSigma = 0x03A3;
constexpr gunichar kSmallSigma = 0x03C3;
constexpr gunichar kFinalSigma = 0x03C2;

bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
        return true;
    default:
        return c == '\'' || c == '.' || c == ':' || c == 0x00B7 || c == 0x2019;
    }
}

// Capital sigma at the end of a word becomes the final form.
bool is_final_sigma(const std::vector<gunichar>& text, std::size_t at) {
    std::size_t before = at;
    bool cased_before = false;
    while (before > 0) {
        gunichar c = text[--before];
        if (is_case_ignorable(c))
            continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before)
        return false;
    for (std::size_t after = at + 1; after < text.size(); ++after) {
        if (is_case_ignorable(text[after]))
            continue;
        return !is_cased(text[after]);
    }
    return true;
}

void append(std::string& out, gunichar c) {
    char buffer[8];
    auto length = g_unichar_to_utf8(c, buffer);
    out.append(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    auto valid = utf8::lossy(text);
    std::vector<gunichar> chars;
    for (std::size_t at = 0; at < valid.size();) {
        char32_t code = 0;
        at += utf8::sequence(valid, at, &code);
        chars.push_back(static_cast<gunichar>(code));
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        gunichar c = chars[i];
        if (c == kCapitalIWithDot) {
            append(out, 'i');
            append(out, 0x0307);
        } else if (c == kCapitalSigma) {
            append(out, is_final_sigma(chars, i) ? kFinalSigma : kSmallSigma);
        } else {
            append(out, g_unichar_tolower(c));
        }
    }
    return out;
}

std::string device_id_for(std::string_view host_name) {
    auto lower = to_lower_full(host_name);
    std::string id = "pc_";
    for (std::size_t at = 0; at < lower.size();) {
        auto length = std::max<std::size_t>(1, utf8::sequence(lower, at, nullptr));
        char c = lower[at];
        bool kept = length == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
        id += kept ? c : '_';
        at += length;
    }
    return id;
}

std::uint32_t fnv1a_32(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

namespace {
bool allowed(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
}  // namespace

bool discovery_id_form(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

std::string topic_key(std::string_view profile_name) {
    if (discovery_id_form(profile_name))
        return std::string(profile_name);
    std::string key;
    for (std::size_t at = 0; at < profile_name.size();) {
        // A byte that starts no well-formed sequence is a character of its own.
        auto length = std::max<std::size_t>(1, utf8::sequence(profile_name, at, nullptr));
        key += length == 1 && allowed(profile_name[at]) ? profile_name[at] : '_';
        at += length;
    }
    return fmt::format("{}_{:08x}", key, fnv1a_32(profile_name));
}

std::string command_topic(std::string_view device_id, std::string_view command) {
    return fmt::format("{}/command/{}", device_id, command);
}

std::string profile_command_topic(std::string_view device_id, std::string_view profile_name) {
    return fmt::format("{}/command/notify_{}", device_id, topic_key(profile_name));
}

std::string state_topic(std::string_view device_id) { return fmt::format("{}/state", device_id); }

}  // namespace odb::ha
