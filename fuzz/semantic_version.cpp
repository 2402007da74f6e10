// Semantic versions: what reads writes back to the same text and the same
// precedence, and precedence is an order (two versions, "\n%%\n" between).

#include "fuzz_check.h"
#include "shell/updater/semver.h"

using namespace odb;

namespace {

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [first, second] = fuzz::split_parts<2>(fuzz::text_of(data, size));
    auto a = updater::parse_semantic_version(first);
    if (a) {
        auto text = a->to_string();
        auto again = updater::parse_semantic_version(text);
        if (!again)
            fuzz::check_failed("{} does not read back: {}", text, again.error().message());
        if (again->to_string() != text || updater::compare_precedence(*a, *again) != 0 || again->build != a->build)
            fuzz::check_failed("{} changes on a round", text);
    }
    auto b = updater::parse_semantic_version(second);
    if (a && b) {
        auto ab = updater::compare_precedence(*a, *b);
        if (updater::compare_precedence(*b, *a) != reversed(ab))
            fuzz::check_failed("precedence of {} and {} is not antisymmetric", a->to_string(), b->to_string());
    }
    return 0;
}
