#pragma once

// The media source is the sibling program orvanta-vcam-source, shipped
// beside the executable; one runs per camera. Nothing is registered with the
// system (PipeWire needs no registration and no elevation): registering is
// finding the program and checking that it is the one of this version.

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace odb::vcam {

inline constexpr char kMediaSourceName[] = "orvanta-vcam-source";

// orvanta-vcam-source beside the running executable, else (debug builds
// only) where the build put it; none when neither exists.
std::optional<std::filesystem::path> find_media_source(const std::filesystem::path& executable_folder);

// Finds the media source beside `executable_folder` and checks that it
// answers `--version` with this program's version. Its path, or the error
// text that ends a camera's creation.
Result<std::filesystem::path> register_media_source_in(const std::filesystem::path& executable_folder);

// The same beside the running executable.
Result<std::filesystem::path> register_media_source();

}  // namespace odb::vcam
