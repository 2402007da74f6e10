/*
 * Rejects scene ids that are not one plain file-name component.
 */
#include "vcam/scenes/scene_id.h"

#include <fmt/format.h>

namespace odb::vcam {

Result<void> check_scene_id(std::string_view scene_id) {
    // The length 2 keeps the NUL in the set of bytes searched.
    if (scene_id.empty() || scene_id == "." || scene_id == ".." ||
        scene_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fail(fmt::format("Invalid scene id: {}", scene_id));
    return {};
}

}  // namespace odb::vcam
