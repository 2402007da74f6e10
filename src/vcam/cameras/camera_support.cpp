/*
 * Tells whether virtual cameras can be made here. It asks the PipeWire server for its version and
 * looks for the media source program, then fills in supported, a driver name and a message for the
 * user. virtualcam_support_json writes the result out in a fixed key order.
 */
#include "vcam/cameras/camera_support.h"

#include <chrono>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/folders.h"
#include "platform/pipewire_server.h"
#include "vcam/cameras/media_source.h"

namespace odb::vcam {

VirtualCamSupport check_virtualcam_support_in(const std::filesystem::path& executable_folder) {
    VirtualCamSupport support;
    // Asked with a two-second limit; no answer counts as no running server.
    auto server = platform::pipewire_server_version(std::chrono::seconds(2));
    const bool source = find_media_source(executable_folder).has_value();
    if (server && source) {
        support.supported = true;
        support.driver = fmt::format("PipeWire {}", *server);
        support.message = "PipeWire camera support is active. No additional software required.";
        return support;
    }
    if (!server)
        support.message = "Virtual camera output requires a running PipeWire server.";
    if (!source) {
        // When both are missing, the two messages are joined with one space.
        if (!support.message.empty())
            support.message += ' ';
        support.message += fmt::format("Virtual camera output requires {} beside the program.", kMediaSourceName);
    }
    return support;
}

VirtualCamSupport check_virtualcam_support() {
    auto executable = platform::executable_path();
    // Without a known executable folder the empty path is used, so the media source is looked for
    // by its bare name in the working folder.
    if (!executable || !executable->has_parent_path())
        return check_virtualcam_support_in({});
    return check_virtualcam_support_in(executable->parent_path());
}

std::string virtualcam_support_json(const VirtualCamSupport& support) {
    OrderedJson reply;
    reply["supported"] = support.supported;
    reply["driver"] = support.driver;
    reply["message"] = support.message;
    reply["install_url"] = support.install_url;
    return to_compact_json(reply);
}

}  // namespace odb::vcam
