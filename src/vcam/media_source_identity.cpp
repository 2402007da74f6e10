#include "vcam/media_source_identity.h"

#include "platform/process.h"

namespace odb::vcam {

MediaSourceCamera camera_of_key(const std::filesystem::path& program, const std::filesystem::path& folder,
                                const std::string& key) {
    MediaSourceCamera camera;
    camera.node_name = "orvanta-vcam." + key;
    camera.program = program;
    camera.frame_file = folder / ("frame-" + key + ".bin");
    camera.record = folder / ("camera-" + key + ".pid");
    camera.log_file = folder / ("camera-" + key + ".log");
    return camera;
}

std::vector<std::string> media_source_arguments(const MediaSourceCamera& camera) {
    return {"--frame-file", camera.frame_file.string(), "--name", camera.description,
            "--node-name", camera.node_name, "--width", std::to_string(camera.width),
            "--height", std::to_string(camera.height), "--fps", std::to_string(camera.fps),
            "--ready-record", camera.record.string()};
}

std::optional<MediaSourceProcess> media_source_process(pid_t pid) {
    auto identity = platform::process_identity(pid);
    if (!identity)
        return std::nullopt;
    return MediaSourceProcess{pid, identity->start_time};
}

bool runs_media_source(const MediaSourceProcess& process, const MediaSourceCamera& camera) {
    if (!platform::process_alive(process.pid))
        return false;
    auto identity = platform::process_identity(process.pid);
    if (!identity || identity->arguments.empty())
        return false;
    if (process.start_time && identity->start_time != *process.start_time)
        return false;
    const auto& arguments = identity->arguments;
    if (std::filesystem::path(arguments[0]).filename() != camera.program.filename())
        return false;
    // Options and their values in pairs after the program: a value (the
    // description is the user's text) is never taken for an option.
    bool node = false, frame_file = false;
    for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
        node = node || (arguments[i] == "--node-name" && arguments[i + 1] == camera.node_name);
        frame_file = frame_file || (arguments[i] == "--frame-file" && arguments[i + 1] == camera.frame_file.string());
    }
    return node && frame_file;
}

std::optional<platform::ProcessHandle> media_source_handle(const MediaSourceProcess& process,
                                                           const MediaSourceCamera& camera) {
    auto handle = platform::ProcessHandle::open(process.pid);
    if (!handle || !runs_media_source(process, camera) || !handle->running())
        return std::nullopt;
    return std::move(*handle);
}

}  // namespace odb::vcam
