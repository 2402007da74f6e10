// virtual_cameras.json, by the scene model's strict rules; the file form
// that a save writes reads back to the same text.

#include "fuzz_check.h"
#include "vcam/scenes/scene_model.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cameras = fuzz::check_round_trip("virtual_cameras.json", fuzz::text_of(data, size),
                                          vcam::parse_virtual_cameras, vcam::cameras_to_file_text);
    if (cameras)
        (void)vcam::cameras_to_json(cameras->read);
    return 0;
}
