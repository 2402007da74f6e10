#pragma once

// A camera's frame thread: the pictures that arrive in its pending-frame
// slot, decoded where they are images, written into its frame file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "core/log_fold.h"
#include "vcam/frames/frame_cells.h"

namespace odb::vcam {

class PlanarJpegDecoder;

// One turn of the frame thread: the picture taken from the pending slot,
// decoded where it is an image, into the camera's frame file. A JPEG of the
// camera's size goes straight from its YCbCr planes to NV12; everything
// else through RGBA and push_frame. Its warnings go through `warnings`
// where given (the frame thread's, so a stream of bad pictures is counted).
void process_frame_buffer(FrameWriterCell& writer, std::span<const std::uint8_t> buffer,
                          PlanarJpegDecoder& planar_jpeg, log::LogFold* warnings = nullptr);

// The body of the thread "vcam-frame-processor".
void run_frame_processor(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PendingFrameSlot> pending,
                         std::shared_ptr<FrameWriterCell> writer);

// Ends the frame thread: it wakes and leaves at once.
void stop_frame_processor(std::atomic<bool>& stop, PendingFrameSlot& pending);

}  // namespace odb::vcam
