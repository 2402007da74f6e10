/*
 * Derives scene ids from a sub-second nanosecond count and probes forward until one is used by
 * none of the model's inputs and outputs. The same count and model give the same id.
 */
#include "vcam/scenes/new_scene_id.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace odb::vcam {
namespace {

constexpr std::uint32_t kNanosecondsPerSecond = 1'000'000'000;

bool taken(const VirtualCamerasData& model, const std::string& id) {
    return std::ranges::any_of(model.inputs, [&](const auto& input) { return input.id == id; }) ||
           std::ranges::any_of(model.outputs, [&](const auto& output) { return output.id == id; });
}

}  // namespace

std::string scene_id_for(std::uint32_t nanoseconds) {
    // Knuth's MMIX step, once.
    const std::uint64_t s = std::uint64_t{nanoseconds} * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t squared = s * s;
    // Hex groups of 8-4-4-4-12 digits. The fourth group is 0x8000 plus 14 bits, so it starts with
    // 8, 9, a or b, and the 48 high bits of the square fill the last twelve digits exactly.
    return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", s >> 32, (s >> 16) & 0xffff, s & 0xfff,
                       0x8000 | ((s >> 48) & 0x3fff), squared >> 16);
}

std::uint32_t clock_subsecond_nanoseconds() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanoseconds < 0)
        return 0;
    // The remainder is below one billion, so it fits the 32-bit result.
    return static_cast<std::uint32_t>(nanoseconds % kNanosecondsPerSecond);
}

std::string new_scene_id(std::uint32_t nanoseconds, const VirtualCamerasData& model) {
    // A model can hold at most as many ids as it has entries, so this ends.
    for (std::uint32_t n = nanoseconds % kNanosecondsPerSecond;; n = (n + 1) % kNanosecondsPerSecond) {
        auto id = scene_id_for(n);
        if (!taken(model, id))
            return id;
    }
}

}  // namespace odb::vcam
