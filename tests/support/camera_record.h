#pragma once

// A camera's record in the private folder (camera-KEY.pid): "<pid> <node
// name>", which the media source writes once its node is listed (earlier
// versions added a start time). A hint for people and tools only: the
// program finds media sources by their processes (media_source_finder.h);
// the tests read it to find a camera's process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vcam/cameras/media_source_identity.h"

namespace odb::testing {

struct CameraRecord {
    vcam::MediaSourceProcess process;
    std::string node_name;
};

std::optional<CameraRecord> parse_camera_record(std::string_view text);

// The record at `path`, read only when it is a regular file (never through
// a link, never blocking); none otherwise.
std::optional<CameraRecord> read_camera_record(const std::filesystem::path& path);

}  // namespace odb::testing
