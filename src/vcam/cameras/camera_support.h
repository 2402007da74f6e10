#pragma once

// Whether virtual cameras can be made here: the reply of
// check_virtualcam_support_cmd.

#include <filesystem>
#include <string>

namespace odb::vcam {

struct VirtualCamSupport {
    bool supported = false;
    std::string driver;
    std::string message;
    std::string install_url;
};

// Supported when a PipeWire server answers and the media source is there.
VirtualCamSupport check_virtualcam_support_in(const std::filesystem::path& executable_folder);
VirtualCamSupport check_virtualcam_support();
// {"supported":...,"driver":...,"message":...,"install_url":...}, in that order.
std::string virtualcam_support_json(const VirtualCamSupport& support);

}  // namespace odb::vcam
