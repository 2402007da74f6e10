/*
 * Builds what a camera's media source is started with from the camera's key, the command line for
 * that start, and a record of a running process made of its pid and start time.
 */
#include "vcam/cameras/media_source_identity.h"

#include "platform/process_facts.h"
#include "platform/session_process.h"
#include "vcam/cameras/camera_folder.h"

namespace odb::vcam {

MediaSourceCamera camera_of_key(const std::filesystem::path& program, const std::filesystem::path& folder,
                                const std::string& key) {
    MediaSourceCamera camera;
    const auto names = camera_file_names(key);
    // With key "abc" the node name is "orvanta-vcam.abc"; the finder cuts the prefix off to get
    // the key back.
    camera.node_name = std::string(kNodePrefix) + key;
    camera.program = program;
    camera.frame_file = folder / names.frame_file;
    camera.record = folder / names.record;
    camera.log_file = folder / names.log_file;
    return camera;
}

std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera) {
    // Each option is followed by its value, and the finder reads them in pairs, so a description
    // that looks like an option is never taken for one.
    return {"--frame-file", camera.frame_file.string(), "--name", camera.description,
            "--node-name", camera.node_name, "--width", std::to_string(camera.width),
            "--height", std::to_string(camera.height), "--fps", std::to_string(camera.fps),
            "--ready-record", camera.record.string(), "--ready-fd", std::to_string(platform::kHandedDescriptor)};
}

std::optional<MediaSourceProcess> media_source_process(pid_t pid) {
    auto stat = platform::read_process_stat(pid);
    // An unreadable stat and an ended process both give none.
    if (!stat || stat->ended())
        return std::nullopt;
    return MediaSourceProcess{pid, stat->start_time};
}

}  // namespace odb::vcam
