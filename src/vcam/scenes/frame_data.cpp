#include "vcam/scenes/frame_data.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// At the start of an element: the run of elements in the next sixteen bytes
// written as plain byte values of one to three digits, each followed at
// once by a comma ("12,0,255,"), stored at `out`. `at` and `out` move past
// what was taken; false when nothing was. Anything else (a sign,
// whitespace, a leading zero, a value over 255, the last element) is left
// to the reader of one element, which takes or refuses it as ever.
bool take_plain_bytes(const char*& at, std::uint8_t*& out) {
#if defined(__SSE2__)
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(block, _mm_set1_epi8('9' + 1)))));
    const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(','))));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('0'))));
    if ((digits & 1) == 0)
        return false;
    const unsigned before_other = ((~(digits | commas) & 0xFFFF) | 0x10000) - 1;
    unsigned ends = commas & before_other;
    if (ends == 0)
        return false;
    const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(ends));
    const unsigned span = (2u << last) - 1;
    const unsigned starts = 1 | (commas << 1);
    if (((commas & (commas >> 1)) | (starts & zeros & (digits >> 1))) & span)
        return false;
    // The digit values, two zero bytes before them for the short elements.
    alignas(16) std::uint8_t values[20] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + 2), _mm_sub_epi8(block, _mm_set1_epi8('0')));
    const std::uint8_t* digit = values + 2;
    int start = 0;
    while (ends) {
        // The element's end and length follow from the mask alone, so one
        // element does not wait for the reading of the one before.
        const int comma = __builtin_ctz(ends);
        ends &= ends - 1;
        const int length = comma - start;
        const unsigned number = digit[comma - 1] + 10u * digit[comma - 2] * (length >= 2) +
                                100u * digit[comma - 3] * (length >= 3);
        if (length > 3 || number > 255)
            break;
        *out++ = static_cast<std::uint8_t>(number);
        start = comma + 1;
    }
    at += start;
    return start != 0;
#else
    (void)at;
    (void)out;
    return false;
#endif
}

// The byte array at `at`, its end written to `stop`; none when the text
// there is not one. Whitespace after it is left for the caller.
std::optional<std::vector<std::uint8_t>> byte_array_at(const char* at, const char* end, const char** stop) {
    if (at == end || *at != '[')
        return std::nullopt;
    ++at;
    // Every element but the last takes at least two bytes of the text: one
    // allocation, and no pass over the text to count them first.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - at) / 2 + 1);
    std::size_t count = 0;
    at = skip_space(at, end);
    if (at != end && *at == ']') {
        bytes.clear();
        *stop = at + 1;
        return bytes;
    }
    auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; };
    for (;;) {
        std::uint8_t* out = bytes.data() + count;
        while (end - at >= 16 && take_plain_bytes(at, out)) {
        }
        count = static_cast<std::size_t>(out - bytes.data());
        at = skip_space(at, end);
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
