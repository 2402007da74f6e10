#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace odb::updater {

// A semantic version (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+".
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers
    std::string build;                     // kept, but without weight in precedence

    std::string to_string() const;
};

// Reads a version; a leading "v" ("v1.2.0", as release tags are often
// written) is accepted and dropped.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the numbers in order, then a pre-release below the release it
// leads to, identifier by identifier; build metadata is ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace odb::updater
