#pragma once

// A camera's record in the private folder (camera-KEY.pid), by which the
// next start finds the camera's media source. The media source writes
// "<pid> <node name>" once its node is listed; the program then adds the
// process's start time: "<pid> <node name> <start time>". A record without
// one (a media source that ended first, an earlier version) still names
// its camera, checked by its arguments alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vcam/media_source_identity.h"

namespace odb::vcam {

struct CameraRecord {
    MediaSourceProcess process;
    std::string node_name;
};

std::optional<CameraRecord> parse_camera_record(std::string_view text);
std::string camera_record_text(const CameraRecord& record);

// The record at `path`, read only when it is a regular file (never through
// a link, never blocking); none otherwise.
std::optional<CameraRecord> read_camera_record(const std::filesystem::path& path);

// Adds the start time to the record the media source wrote, while it still
// names `process`.
void add_start_time(const std::filesystem::path& path, const MediaSourceProcess& process);

// Something other than a regular file where one of the camera's files
// belongs (a FIFO, a folder, a link) is logged and removed, or set aside
// where it cannot be removed, so that nothing waits on it or reads it.
void clear_odd_file(const std::filesystem::path& path);

}  // namespace odb::vcam
