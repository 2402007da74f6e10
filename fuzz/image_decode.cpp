// The frame thread's PNG and JPEG decoders: any bytes give a picture of the
// size it declares (within the bound) or an error, never a crash or a huge
// allocation.

#include "fuzz_check.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/image_decode.h"

using namespace odb;

namespace {

void check_picture(const Result<vcam::RgbaPicture>& picture, const char* decoder) {
    if (!picture)
        return;
    const auto most = vcam::kMaxFrameDimension;
    if (picture->width == 0 || picture->height == 0 || picture->width > most || picture->height > most)
        fuzz::check_failed("{} gave a {}x{} picture", decoder, picture->width, picture->height);
    if (picture->rgba.size() != std::size_t{picture->width} * picture->height * 4)
        fuzz::check_failed("{} gave {} bytes for {}x{}", decoder, picture->rgba.size(), picture->width, picture->height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    // A small camera, so that the raw road is taken by some inputs too.
    auto kind = vcam::classify_frame_buffer(bytes, 4, 4);
    if (kind == vcam::FrameBufferKind::raw_rgba && size < 4 * 4 * 4)
        fuzz::check_failed("{} bytes taken as a 4x4 raw picture", size);
    // Both decoders see every input: each must refuse what is not its own.
    check_picture(vcam::decode_png(bytes), "the PNG decoder");
    check_picture(vcam::decode_jpeg(bytes), "the JPEG decoder");
    return 0;
}
