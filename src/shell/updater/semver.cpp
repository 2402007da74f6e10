/*
 * Parses, prints and orders semantic versions. parse_semantic_version peels off build metadata
 * after the first "+", then the pre-release after the first "-", then reads exactly three numbers,
 * using split, is_identifier and read_number. compare_precedence orders parsed values by their
 * numbers and then by pre-release identifiers, ignoring build metadata.
 */
#include "shell/updater/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace odb::updater {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        // There is always one more part than separators: "a..b" gives "a", "", "b", and "" gives
        // one empty part, which the identifier checks then refuse.
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// A numeric part: digits without a leading zero, within 64 bits.
bool read_number(std::string_view text, std::uint64_t& value) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0'))
        return false;
    // from_chars reports a value above 2^64-1 as an error, so such a part is refused rather than
    // wrapped.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty())
        text += "-" + fmt::format("{}", fmt::join(pre_release, "."));
    if (!build.empty())
        text += "+" + build;
    return text;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("\"{}\" is not a semantic version", text)); };
    std::string_view rest = text;
    if (rest.starts_with('v'))
        rest.remove_prefix(1);

    SemanticVersion version;
    // The build is cut off first, so a "-" inside it, as in "1.0.0+x-y", is not taken for a
    // pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto identifier : split(build, '.'))
            if (!is_identifier(identifier))
                return invalid();
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first "-" splits, so "1.2.3-a-b" has the single identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto identifier : split(rest.substr(dash + 1), '.')) {
            // Numeric pre-release identifiers may not have leading zeros; build identifiers may.
            if (!is_identifier(identifier) || (is_digits(identifier) && identifier.size() > 1 && identifier[0] == '0'))
                return invalid();
            version.pre_release.emplace_back(identifier);
        }
        rest = rest.substr(0, dash);
    }
    // For example, "v1.2.3-rc.1+b.5" leaves build "b.5", pre-release ["rc", "1"] and the numbers
    // 1, 2 and 3.
    auto numbers = split(rest, '.');
    if (numbers.size() != 3 || !read_number(numbers[0], version.major) || !read_number(numbers[1], version.minor) ||
        !read_number(numbers[2], version.patch))
        return invalid();
    return version;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A release outranks every pre-release of it.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();
    std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        bool x_numeric = is_digits(x), y_numeric = is_digits(y);
        // For example, "9" against "10": length 1 < 2, so 9 ranks lower without converting the
        // text to a number.
        if (x_numeric && y_numeric) {
            // No leading zeros: the longer number is the larger one.
            if (auto order = std::make_pair(x.size(), std::string_view(x)) <=>
                             std::make_pair(y.size(), std::string_view(y));
                order != 0)
                return order;
        } else if (x_numeric != y_numeric) {
            // Numeric identifiers rank below alphanumeric ones.
            return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = x <=> y; order != 0) {
            // Two alphanumeric identifiers compare byte by byte, so "Beta" ranks below "alpha".
            return order;
        }
    }
    // When all shared identifiers are equal, more identifiers rank higher: "alpha" < "alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace odb::updater
