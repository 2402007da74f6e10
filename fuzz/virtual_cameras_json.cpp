// virtual_cameras.json, by the scene model's strict rules; the file form
// that a save writes reads back to the same text.

#include "fuzz_check.h"
#include "vcam/scene_model.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cameras = vcam::parse_virtual_cameras(fuzz::text_of(data, size));
    if (!cameras)
        return 0;
    (void)vcam::cameras_to_json(*cameras);
    auto written = vcam::cameras_to_file_text(*cameras);
    if (!written)
        fuzz::check_failed("a model that reads cannot be written: {}", written.error().message());
    auto again = vcam::parse_virtual_cameras(*written);
    if (!again)
        fuzz::check_failed("written virtual_cameras.json does not read: {}\n{}", again.error().message(), *written);
    auto rewritten = vcam::cameras_to_file_text(*again);
    if (!rewritten || *rewritten != *written)
        fuzz::check_failed("virtual_cameras.json changes on a second round:\n{}", *written);
    return 0;
}
