#include "vcam/frames/frame_processor.h"

#include <exception>
#include <vector>

#include "core/log.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/image_decode.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

}  // namespace

void process_frame_buffer(FrameWriterCell& writer, std::span<const std::uint8_t> buffer,
                          PlanarJpegDecoder& planar_jpeg, log::LogFold* warnings) {
    log::LogFold once;
    auto& warn = warnings ? *warnings : once;
    std::uint32_t width = 0, height = 0;
    bool usable = writer.with_writer([&](SharedFrameWriter& w) {
        width = w.width();
        height = w.height();
    });
    if (!usable)
        return;
    std::vector<std::uint8_t> decoded;
    std::span<const std::uint8_t> rgba;
    const auto kind = classify_frame_buffer(buffer, width, height);
    switch (kind) {
    case FrameBufferKind::raw_rgba:
        rgba = buffer;
        break;
    case FrameBufferKind::jpeg:
        if (auto planes = planar_jpeg.decode(buffer, width, height)) {
            bool written = true;
            (void)writer.with_writer([&](SharedFrameWriter& w) { written = push_ycbcr_frame(w, *planes); });
            if (written)
                return;
        }
        [[fallthrough]];
    case FrameBufferKind::png: {
        // The page sends pictures of the camera's size: a larger one is
        // refused before its pixels are allocated.
        const PictureBound bound{width, height};
        auto picture = kind == FrameBufferKind::png ? decode_png(buffer, bound) : decode_jpeg(buffer, bound);
        if (picture) {
            decoded = std::move(picture->rgba);
            rgba = decoded;
        } else if (buffer.size() == 4 * static_cast<std::uint64_t>(width) * height) {
            // Raw RGBA of the camera's size whose first bytes happen to
            // look like a signature.
            rgba = buffer;
        } else {
            warn.warn(kTarget, "frame processor: decode failed: {}", picture.error().message());
            return;
        }
        break;
    }
    case FrameBufferKind::unknown:
        warn.warn(kTarget, "frame processor: decode failed: {}",
                  "not a PNG or JPEG picture, and too short for raw RGBA");
        return;
    }
    (void)writer.with_writer([&](SharedFrameWriter& w) { push_frame(w, rgba); });
}

void run_frame_processor(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PendingFrameSlot> pending,
                         std::shared_ptr<FrameWriterCell> writer) {
    PlanarJpegDecoder planar_jpeg;
    // A sender whose every picture fails is told once, then counted.
    log::LogFold warnings;
    // Nothing may leave a thread body: a failure drops the picture at hand.
    while (!stop->load()) {
        // Asleep until a picture (taken at once, the newest) or the stop.
        auto buffer = pending->wait_and_take(*stop);
        if (!buffer)
            continue;
        try {
            process_frame_buffer(*writer, *buffer, planar_jpeg, &warnings);
        } catch (const std::exception& error) {
            log::error(kTarget, "frame processor: {}", error.what());
        } catch (...) {
            log::error(kTarget, "frame processor: unknown failure");
        }
    }
}

void stop_frame_processor(std::atomic<bool>& stop, PendingFrameSlot& pending) {
    stop.store(true);
    pending.wake();
}

}  // namespace odb::vcam
