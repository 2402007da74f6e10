/*
 * Checks JSON text for well-formedness and reads the parts a caller needs without building a tree.
 * One Scanner walks a string_view with a single cursor. kind_of, members and string_value each
 * drive a fresh Scanner from the start of their text and then require that nothing but whitespace
 * remains, while ascii rewrites text without it. Nested containers are tracked on an explicit
 * stack instead of recursion, and runs of plain integers inside arrays are skipped sixteen bytes
 * at a time when SSE2 is available. Keys and literals can be decoded as they are scanned; member
 * values come back as views into the caller's text, which must outlive them.
 */
#include "core/json_scan.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>

#include <fmt/format.h>

#include "core/utf8.h"

namespace odb::json_scan {
namespace {

// Holds only a view and a cursor and copies nothing. The shown callers drop a Scanner after any
// failure, so where the cursor stops on failure does not matter.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    // The parser skips a byte-order mark before the text.
    void skip_byte_order_mark() {
        // Only at position 0: a mark anywhere else is an ordinary byte, which value() then
        // refuses.
        if (at_ == 0 && text_.starts_with("\xEF\xBB\xBF"))
            at_ = 3;
    }

    std::size_t position() const { return at_; }
    bool at_end() const { return at_ == text_.size(); }
    bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
    bool take(char c) {
        if (!peek(c))
            return false;
        ++at_;
        return true;
    }

    void skip_whitespace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // One value of any depth; containers are followed without recursion.
    bool value() {
        // The stack bounds nesting depth by memory instead of by the call stack. Its top gives
        // both the closer to expect and whether a key must follow a comma.
        std::vector<char> open;  // '{' or '[' for each container we are in
        for (;;) {
            skip_whitespace();
            // Only at an array element: object members start with a key, which needs the colon
            // check the fast path does not make.
            if (!open.empty() && open.back() == '[') {
                skip_plain_integers();
                skip_whitespace();
            }
            if (take('{')) {
                skip_whitespace();
                // An empty container counts as a finished value and drops to the closing loop
                // below. Otherwise the first member's key and colon are read before looping back
                // for its value.
                if (!take('}')) {
                    open.push_back('{');
                    if (!key_and_colon())
                        return false;
                    continue;
                }
            } else if (take('[')) {
                skip_whitespace();
                if (!take(']')) {
                    open.push_back('[');
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, or go on to the next one.
            for (;;) {
                // Returns without skipping trailing whitespace, so the value ends exactly at the
                // cursor; members() relies on this to slice a value's text with no spaces after
                // it.
                if (open.empty())
                    return true;
                skip_whitespace();
                // A comma before a closer is refused: after "[1," the outer loop finds no value at
                // ']', and after "{\"a\":1," key_and_colon finds no string.
                if (take(',')) {
                    if (open.back() == '{' && !key_and_colon())
                        return false;
                    break;
                }
                // A wrong closer, as in "[1}", fails here.
                if (!take(open.back() == '{' ? '}' : ']'))
                    return false;
                open.pop_back();
            }
        }
    }

    // A string at the current position; its value goes to `decoded` when given.
    bool string(std::string* decoded = nullptr) {
        if (!take('"'))
            return false;
        for (;;) {
            if (at_end())
                return false;
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // Raw control bytes must be escaped in JSON, so a literal tab or newline inside a
            // string fails.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!escape(decoded))
                    return false;
                continue;
            }
            if (c < 0x80) {
                if (decoded)
                    *decoded += static_cast<char>(c);
                ++at_;
                continue;
            }
            char32_t code = 0;
            // A length of 0 marks an invalid sequence. A valid one is copied as it stands, never
            // re-encoded.
            const std::size_t length = utf8::sequence(text_, at_, &code);
            if (length == 0)
                return false;
            if (decoded)
                decoded->append(text_.substr(at_, length));
            at_ += length;
        }
    }

    bool key_and_colon() {
        skip_whitespace();
        if (!string())
            return false;
        skip_whitespace();
        return take(':');
    }

private:
    // Inside an array, at the start of an element: the run of elements
    // written as plain integers each followed at once by a comma ("12,0,255,"),
    // sixteen bytes at a time. It stops before anything else (a sign,
    // whitespace, a leading zero, the last element), which value() then
    // reads one by one, so what is taken and refused does not change. A
    // frame is hundreds of thousands of such elements.
    void skip_plain_integers() {
#if defined(__SSE2__)
        const char* text = text_.data();
        // The unaligned load needs sixteen whole bytes; a shorter tail is left to value().
        while (text_.size() - at_ >= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at_));
            const unsigned digits = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(block, _mm_set1_epi8('9' + 1)))));
            const unsigned commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(','))));
            const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('0'))));
            // The element must start with a digit, or it is not a plain integer.
            if ((digits & 1) == 0)
                return;
            // Only the bytes before the first that is neither digit nor comma.
            const unsigned before_other = ((~(digits | commas) & 0xFFFF) | 0x10000) - 1;
            const unsigned taken_commas = commas & before_other;
            if (taken_commas == 0)
                return;
            // Up to and including the last comma: whole elements only.
            const unsigned last = 31 - static_cast<unsigned>(__builtin_clz(taken_commas));
            // Covers bytes 0 through the last taken comma, so only whole elements are skipped.
            const unsigned span = (2u << last) - 1;
            // Bit i is set where an element starts: byte 0 and each byte after a comma.
            const unsigned starts = 1 | (commas << 1);
            // Two commas in a row, as in "1,,2".
            const unsigned empty_element = commas & (commas >> 1);
            // A '0' at an element start followed by a digit, as in "07,". A lone "0," passes
            // because a comma follows it.
            const unsigned leading_zero = starts & zeros & (digits >> 1);
            if ((empty_element | leading_zero) & span)
                return;
            // For "12,0,255,34,5,6," every byte is a digit or comma with no empty element or
            // leading zero, so the cursor moves 16 bytes and lands at the next element's start.
            at_ += last + 1;
        }
#endif
    }

    bool scalar() {
        if (peek('"'))
            return string();
        if (peek('-') || (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'))
            return number();
        // word() matches a prefix, so "trueX" passes here and fails at the next structural check.
        return word("true") || word("false") || word("null");
    }

    bool word(std::string_view literal) {
        if (text_.substr(at_, literal.size()) != literal)
            return false;
        at_ += literal.size();
        return true;
    }

    bool digits() {
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        return at_ > start;
    }

    bool number() {
        const std::size_t start = at_;
        take('-');
        const std::size_t integer_start = at_;
        // A leading zero stands alone: in "01" only "0" is read, and the caller refuses the '1'
        // left behind. A '-' with no digit fails.
        if (!take('0') && !digits())
            return false;
        const std::size_t integer_digits = at_ - integer_start;
        // A point needs at least one digit after it, so "1." fails; the exponent sign is optional.
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digits())
                return false;
        } else if (integer_digits <= kFiniteIntegerDigits) {
            // Without an exponent it is below 1e308: no need to convert it
            // (a frame is hundreds of thousands of small numbers).
            return true;
        }
        return finite_number(text_.substr(start, at_ - start));
    }

    static constexpr std::size_t kFiniteIntegerDigits = 308;

    // nlohmann refuses a number too large for a double (1e400), and a
    // command's reader would then throw on text the scanner let through.
    static bool finite_number(std::string_view number) {
        // The C locale keeps '.' as the decimal point whatever the process locale is. It is
        // created once and kept for the program's life.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        // The copy gives strtod_l the terminating NUL it needs.
        const std::string text(number);
        return std::isfinite(::strtod_l(text.c_str(), nullptr, c_locale));
    }

    // Four hexadecimal digits of a \u escape.
    std::optional<char32_t> hex4() {
        // Fewer than four bytes left fails instead of reading past the end.
        if (text_.size() - at_ < 4)
            return std::nullopt;
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<char32_t>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return code;
    }

    bool escape(std::string* decoded) {
        ++at_;  // the backslash
        if (at_end())
            return false;
        const char c = text_[at_++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            auto code = hex4();
            if (!code || (*code >= 0xDC00 && *code <= 0xDFFF))
                return false;  // a low surrogate must follow a high one
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                if (!take('\\') || !take('u'))
                    return false;
                auto low = hex4();
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return false;
                *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            }
            // The code point is stored as UTF-8, like unescaped text.
            if (decoded)
                utf8::append(*decoded, *code);
            return true;
        }
        // Any other letter, such as \x or \', is refused.
        default: return false;
        }
        if (decoded)
            *decoded += plain;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Meant for text already scanned: it looks only at the first non-whitespace byte, so anything not
// listed can only be '-' or a digit there. Empty or all-whitespace text gives none.
std::optional<Kind> kind_at_start(std::string_view text) {
    for (char c : text) {
        switch (c) {
        case ' ': case '\t': case '\n': case '\r': continue;
        case '{': return Kind::object;
        case '[': return Kind::array;
        case '"': return Kind::string;
        case 't': case 'f': return Kind::boolean;
        case 'n': return Kind::null;
        default: return Kind::number;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Kind> kind_of(std::string_view text) {
    Scanner scanner(text);
    scanner.skip_byte_order_mark();
    // Taken after the mark but before any whitespace; kind_at_start skips that whitespace itself.
    const std::size_t start = scanner.position();
    if (!scanner.value())
        return std::nullopt;
    scanner.skip_whitespace();
    if (!scanner.at_end())
        return std::nullopt;
    return kind_at_start(text.substr(start));
}

// Reads the object's own level by hand so each key can be decoded into Member::key. Each value is
// checked by value() and kept as the exact slice of text it covered.
std::optional<std::vector<Member>> members(std::string_view text) {
    Scanner scanner(text);
    std::vector<Member> result;
    scanner.skip_byte_order_mark();
    scanner.skip_whitespace();
    if (!scanner.take('{'))
        return std::nullopt;
    scanner.skip_whitespace();
    if (!scanner.take('}')) {
        for (;;) {
            Member member;
            scanner.skip_whitespace();
            if (!scanner.string(&member.key))
                return std::nullopt;
            scanner.skip_whitespace();
            if (!scanner.take(':'))
                return std::nullopt;
            scanner.skip_whitespace();
            const std::size_t start = scanner.position();
            if (!scanner.value())
                return std::nullopt;
            member.value = text.substr(start, scanner.position() - start);
            // The dereference holds: value() succeeded from a non-whitespace byte, so the slice is
            // non-empty and starts with its kind's character.
            member.kind = *kind_at_start(member.value);
            result.push_back(std::move(member));
            scanner.skip_whitespace();
            // After a comma the loop needs another key, so "{\"a\":1,}" fails at string().
            if (scanner.take(','))
                continue;
            if (scanner.take('}'))
                break;
            return std::nullopt;
        }
    }
    scanner.skip_whitespace();
    // Anything after the closing brace other than whitespace, such as a second object, fails.
    if (!scanner.at_end())
        return std::nullopt;
    return result;
}

std::optional<std::string> string_value(std::string_view literal) {
    Scanner scanner(literal);
    std::string value;
    // No mark or whitespace is skipped: the literal must start with its opening quote and end with
    // its closing one.
    if (!scanner.string(&value) || !scanner.at_end())
        return std::nullopt;
    return value;
}

std::string ascii(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t at = 0;
    while (at < json.size()) {
        const std::size_t plain = at;
        while (at < json.size() && static_cast<unsigned char>(json[at]) < 0x80)
            ++at;
        out.append(json.substr(plain, at - plain));
        if (at == json.size())
            break;
        char32_t code = 0;
        std::size_t length = utf8::sequence(json, at, &code);
        if (length == 0) {
            // Not reached for well-formed text; a stray byte stays harmless.
            code = 0xFFFD;
            length = 1;
        }
        at += length;
        if (code < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
        } else {
            code -= 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (code >> 10)),
                               static_cast<unsigned>(0xDC00 + (code & 0x3FF)));
        }
    }
    return out;
}

}  // namespace odb::json_scan
