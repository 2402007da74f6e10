#include "vcam/frame_data.h"

#include <algorithm>

#include "core/json_scan.h"

namespace odb::vcam {
namespace {

constexpr std::string_view kFrameDataKey = "frameData";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_space(const char* at, const char* end) {
    while (at != end && is_json_space(*at))
        ++at;
    return at;
}

// The end of the string literal at `at` (just past its closing quote), or
// null. Its content is not judged here.
const char* string_end(const char* at, const char* end) {
    if (at == end || *at != '"')
        return nullptr;
    for (++at; at != end; ++at) {
        if (*at == '\\') {
            if (++at == end)
                return nullptr;
        } else if (*at == '"') {
            return at + 1;
        }
    }
    return nullptr;
}

// The end of the value at `at`: a string, or everything up to the comma or
// brace that ends the member at its own depth. The value is only copied; the
// argument reader judges it when it reads the other keys.
const char* value_end(const char* at, const char* end) {
    int depth = 0;
    while (at != end) {
        const char c = *at;
        if (c == '"') {
            at = string_end(at, end);
            if (!at)
                return nullptr;
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0)
                return at;
            --depth;
        } else if (c == ',' && depth == 0) {
            return at;
        }
        ++at;
    }
    return nullptr;
}

// The byte array at `at`, its end written to `stop`; none when the text
// there is not one. Whitespace after it is left for the caller.
std::optional<std::vector<std::uint8_t>> byte_array_at(const char* at, const char* end, const char** stop) {
    if (at == end || *at != '[')
        return std::nullopt;
    ++at;
    std::vector<std::uint8_t> bytes;
    // Every element but the last is followed by a comma: one allocation.
    const char* close = std::find(at, end, ']');
    bytes.resize(static_cast<std::size_t>(std::count(at, close, ',')) + 1);
    std::size_t count = 0;
    at = skip_space(at, end);
    if (at != end && *at == ']') {
        bytes.clear();
        *stop = at + 1;
        return bytes;
    }
    auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
    for (;;) {
        // An integer as JSON writes one: no '+', no leading zero, no fraction
        // or exponent (those are floating point values); "-0" is 0. What
        // follows the digits is judged below: only a comma, a bracket or
        // whitespace may.
        unsigned number = 0;
        if (end - at >= 3 && digit(at[0]) <= 9) {
            // Up to three digits at once, without a branch on their count.
            const unsigned d0 = digit(at[0]), d1 = digit(at[1]), d2 = digit(at[2]);
            const unsigned two = d1 <= 9;
            const unsigned three = two & static_cast<unsigned>(d2 <= 9);
            const unsigned length = 1 + two + three;
            const unsigned values[3] = {d0, d0 * 10 + d1, d0 * 100 + d1 * 10 + d2};
            number = values[length - 1];
            if (d0 == 0 && two)
                return std::nullopt;
            at += length;
        } else {
            const bool negative = at != end && *at == '-';
            if (negative)
                ++at;
            if (at == end || digit(*at) > 9)
                return std::nullopt;
            if (*at == '0') {
                if (++at != end && digit(*at) <= 9)
                    return std::nullopt;
            } else {
                while (at != end && digit(*at) <= 9 && number <= 255)
                    number = number * 10 + digit(*at++);
            }
            if (negative && number != 0)
                return std::nullopt;
        }
        if (number > 255 || count == bytes.size())
            return std::nullopt;
        bytes[count++] = static_cast<std::uint8_t>(number);
        if (at != end && *at == ',') [[likely]] {
            ++at;
        } else {
            at = skip_space(at, end);
            if (at == end)
                return std::nullopt;
            if (*at == ']') {
                *stop = at + 1;
                break;
            }
            if (*at != ',')
                return std::nullopt;
            ++at;
        }
        at = skip_space(at, end);
    }
    bytes.resize(count);
    return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_byte_array(std::string_view value) {
    const char* end = value.data() + value.size();
    const char* stop = nullptr;
    auto bytes = byte_array_at(skip_space(value.data(), end), end, &stop);
    if (!bytes || skip_space(stop, end) != end)
        return std::nullopt;
    return bytes;
}

std::optional<FrameArguments> split_frame_arguments(std::string_view arguments) {
    const char* at = arguments.data();
    const char* end = at + arguments.size();
    if (arguments.starts_with("\xEF\xBB\xBF"))
        at += 3;
    at = skip_space(at, end);
    if (at == end || *at != '{')
        return std::nullopt;
    at = skip_space(at + 1, end);
    FrameArguments split;
    split.others = "{";
    if (at != end && *at == '}') {
        at = skip_space(at + 1, end);
    } else {
        for (;;) {
            const char* key_start = at;
            const char* key_stop = string_end(at, end);
            if (!key_stop)
                return std::nullopt;
            std::string_view key_literal(key_start, static_cast<std::size_t>(key_stop - key_start));
            auto key = json_scan::string_value(key_literal);
            if (!key)
                return std::nullopt;
            at = skip_space(key_stop, end);
            if (at == end || *at != ':')
                return std::nullopt;
            at = skip_space(at + 1, end);
            const char* value_start = at;
            const char* value_stop = nullptr;
            if (*key == kFrameDataKey) {
                // Read where it stands; a value the fast reader does not take
                // is left to the argument reader.
                auto bytes = byte_array_at(at, end, &value_stop);
                if (bytes) {
                    split.frame_data = std::move(*bytes);
                } else {
                    value_stop = value_end(at, end);
                    split.frame_data.reset();
                }
            } else {
                value_stop = value_end(at, end);
            }
            if (!value_stop)
                return std::nullopt;
            if (*key != kFrameDataKey) {
                if (split.others.size() > 1)
                    split.others += ',';
                split.others.append(key_literal);
                split.others += ':';
                split.others.append(value_start, value_stop);
            }
            at = skip_space(value_stop, end);
            if (at == end)
                return std::nullopt;
            if (*at == '}') {
                at = skip_space(at + 1, end);
                break;
            }
            if (*at != ',')
                return std::nullopt;
            at = skip_space(at + 1, end);
        }
    }
    if (at != end)
        return std::nullopt;
    split.others += '}';
    return split;
}

Result<std::vector<std::uint8_t>> read_frame_data(const app::Arguments& args, std::optional<FrameArguments>& split) {
    if (split && split->frame_data)
        return std::move(*split->frame_data);
    return args.get<std::vector<std::uint8_t>>(kFrameDataKey);
}

}  // namespace odb::vcam
