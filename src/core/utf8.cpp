#include "core/utf8.h"

namespace odb::utf8 {

namespace {

// How far the sequence at `at` is well formed: `length` bytes, and `complete`
// when they make a whole sequence. An ill-formed one's `length` bytes are its
// maximal subpart (at least the lead byte).
struct Scan {
    std::size_t length = 1;
    bool complete = false;
    char32_t code = 0;
};

Scan scan(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;  // range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return {1, true, lead};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size())
            return {i, false, 0};
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return {i, false, 0};
        value = (value << 6) | (next & 0x3F);
    }
    return {length, true, value};
}

}  // namespace

std::size_t sequence(std::string_view text, std::size_t at, char32_t* code) {
    auto found = scan(text, at);
    if (!found.complete)
        return 0;
    if (code)
        *code = found.code;
    return found.length;
}

bool is_valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequence(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        auto found = scan(bytes, at);
        if (found.complete)
            text.append(bytes.substr(at, found.length));
        else
            append(text, U'\uFFFD');
        at += found.length;
    }
    return text;
}

void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace odb::utf8
