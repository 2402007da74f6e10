/*
 * Sorts an incoming picture buffer by its leading bytes into PNG, JPEG, raw RGBA or unknown, and
 * decodes PNG and JPEG to packed RGBA through libpng's simplified reader and libjpeg-turbo. Both
 * RGBA decoders read the declared size from the header and pass it through check_size before the
 * output is allocated, so an oversized picture fails before any large buffer exists.
 * PlanarJpegDecoder is a separate road: it keeps one libjpeg-turbo handle and three plane buffers
 * across calls and returns planes pointing into them, or nothing, so the caller falls back to
 * decode_jpeg.
 */
#include "vcam/frames/image_decode.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "vcam/frames/frame_file.h"

namespace odb::vcam {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Zero is refused first, then the fixed ceiling, then the caller's bound, so the message names the
// first limit crossed. The 64-bit parameters hold any declared size without wrapping.
Result<void> check_size(std::uint64_t width, std::uint64_t height, PictureBound bound) {
    if (width == 0 || height == 0)
        return fail("image has no pixels");
    if (width > kMaxFrameDimension || height > kMaxFrameDimension)
        return fail(fmt::format("image of {}x{} pixels is larger than {} in a dimension", width, height,
                                kMaxFrameDimension));
    if (width > bound.width || height > bound.height)
        return fail(fmt::format("image of {}x{} pixels is larger than the camera's {}x{}", width, height,
                                bound.width, bound.height));
    return {};
}

}  // namespace

FrameBufferKind classify_frame_buffer(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
    if (starts_with(bytes, kPngSignature))
        return FrameBufferKind::png;
    if (starts_with(bytes, kJpegSignature))
        return FrameBufferKind::jpeg;
    // Signatures are tested before size, so a PNG or JPEG buffer is never taken as raw however
    // long it is. The product is widened to 64 bits so a large width and height cannot wrap to a
    // small number and pass a short buffer as raw.
    if (bytes.size() >= static_cast<std::uint64_t>(width) * height * 4)
        return FrameBufferKind::raw_rgba;
    return FrameBufferKind::unknown;
}

Result<RgbaPicture> decode_png(std::span<const std::uint8_t> bytes, PictureBound bound) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // libpng's simplified reader keeps its longjmp inside itself.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(fmt::format("PNG: {}", image.message));
    // Frees libpng's read state on every return after a successful begin, including the size and
    // finish failures below.
    std::unique_ptr<png_image, decltype(&png_image_free)> guard(&image, &png_image_free);
    TRY(check_size(image.width, image.height, bound));
    // Asking for RGBA after the header read makes libpng convert whatever colour type and depth
    // the file has; PNG_IMAGE_SIZE then gives width x height x 4, matching RgbaPicture's layout.
    image.format = PNG_FORMAT_RGBA;
    RgbaPicture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks libpng for tightly packed rows.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr))
        return fail(fmt::format("PNG: {}", image.message));
    return picture;
}

Result<RgbaPicture> decode_jpeg(std::span<const std::uint8_t> bytes, PictureBound bound) {
    // tjDestroy releases the handle on every return; when creation fails there is no handle to
    // ask, so the error text comes from the library's global state.
    std::unique_ptr<void, decltype(&tjDestroy)> decoder(tjInitDecompress(), &tjDestroy);
    if (!decoder)
        return fail(fmt::format("JPEG: {}", tjGetErrorStr2(nullptr)));
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    if (tjDecompressHeader3(decoder.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
        return fail(fmt::format("JPEG: {}", tjGetErrorStr2(decoder.get())));
    // libjpeg-turbo reports sizes as int; a negative one is clamped to 0 so check_size refuses it
    // rather than casting it to a huge unsigned value.
    TRY(check_size(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0)),
                   bound));
    RgbaPicture picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    // Safe to multiply once check_size has capped both sides: 1920 x 1080 gives 8294400 bytes. A
    // pitch of 0 below means width x 4 bytes per row.
    picture.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    // Only a fatal error fails; a warning leaves a damaged but decodable picture in the buffer,
    // and it is returned.
    if (tjDecompress2(decoder.get(), data, size, picture.rgba.data(), width, 0, height, TJPF_RGBA, 0) != 0 &&
        tjGetErrorCode(decoder.get()) == TJERR_FATAL)
        return fail(fmt::format("JPEG: {}", tjGetErrorStr2(decoder.get())));
    return picture;
}

PlanarJpegDecoder::~PlanarJpegDecoder() {
    if (handle_)
        tjDestroy(handle_);
}

std::optional<YcbcrPlanes> PlanarJpegDecoder::decode(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                     std::uint32_t height) {
    // Only even, nonzero sizes within the ceiling are taken; every refusal returns nullopt so the
    // caller uses the RGBA road.
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxFrameDimension ||
        height > kMaxFrameDimension)
        return std::nullopt;
    // The handle is created on the first call and kept until the destructor; a failed creation
    // leaves it null, so a later call tries again.
    if (!handle_ && !(handle_ = tjInitDecompress()))
        return std::nullopt;
    int jpeg_width = 0, jpeg_height = 0, subsampling = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(bytes.data());
    const auto size = static_cast<unsigned long>(bytes.size());
    // The JPEG must have exactly the requested size, since nothing here scales.
    if (tjDecompressHeader3(handle_, data, size, &jpeg_width, &jpeg_height, &subsampling, &colorspace) != 0 ||
        jpeg_width != static_cast<int>(width) || jpeg_height != static_cast<int>(height))
        return std::nullopt;
    YcbcrPlanes planes{.width = width, .height = height};
    switch (subsampling) {
    case TJSAMP_420: planes.sampling = ChromaSampling::half_both; break;
    case TJSAMP_422: planes.sampling = ChromaSampling::half_width; break;
    case TJSAMP_444: planes.sampling = ChromaSampling::full; break;
    case TJSAMP_GRAY: planes.sampling = ChromaSampling::none; break;
    default: return std::nullopt;
    }
    // Colour pictures must be stored as YCbCr and grey ones as grey, because the planes are handed
    // on unconverted; an RGB or CMYK JPEG goes to decode_jpeg.
    if (colorspace != (planes.sampling == ChromaSampling::none ? TJCS_GRAY : TJCS_YCbCr))
        return std::nullopt;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    planes.y_stride = width;
    // The buffers are reused from call to call, so this overwrites the planes an earlier call
    // returned.
    y_.resize(planes.y_stride * height);
    unsigned char* targets[3] = {y_.data(), nullptr, nullptr};
    int strides[3] = {w, 0, 0};
    if (planes.sampling != ChromaSampling::none) {
        // For 4:2:0 at 1280 x 720 the chroma plane is 640 x 360, 230400 bytes each for Cb and Cr;
        // 4:2:2 keeps the full height and 4:4:4 both dimensions.
        planes.chroma_stride = static_cast<std::size_t>(tjPlaneWidth(1, w, subsampling));
        const auto chroma_size = planes.chroma_stride * static_cast<std::size_t>(tjPlaneHeight(1, h, subsampling));
        cb_.resize(chroma_size);
        cr_.resize(chroma_size);
        targets[1] = cb_.data();
        targets[2] = cr_.data();
        strides[1] = strides[2] = static_cast<int>(planes.chroma_stride);
    }
    // A warning (a damaged but readable picture) is shown, as on the RGBA road.
    if (tjDecompressToYUVPlanes(handle_, data, size, targets, w, strides, h, 0) != 0 &&
        tjGetErrorCode(handle_) == TJERR_FATAL)
        return std::nullopt;
    // These pointers lie in the member buffers and hold only until the next decode call resizes
    // them.
    planes.y = y_.data();
    planes.cb = planes.sampling == ChromaSampling::none ? nullptr : cb_.data();
    planes.cr = planes.sampling == ChromaSampling::none ? nullptr : cr_.data();
    return planes;
}

}  // namespace odb::vcam
