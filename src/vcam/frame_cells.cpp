#include "vcam/frame_cells.h"

namespace odb::vcam {

void set_pending_frame(PendingFrameSlot& slot, std::vector<std::uint8_t> buffer) { slot.set(std::move(buffer)); }

void push_placeholder_frame(FrameWriterCell& writer, PendingFrameSlot& pending, std::span<const std::uint8_t> rgba) {
    pending.clear();
    writer.with_writer([&](SharedFrameWriter& w) {
        // A picture too small is refused by push_frame; the slot that was
        // active still becomes the placeholder.
        push_frame(w, rgba);
        store_placeholder_slot(w);
    });
    pending.clear();
}

void push_green_frame(FrameWriterCell& writer) {
    writer.with_writer([](SharedFrameWriter& w) { push_green_frame_into(w); });
}

}  // namespace odb::vcam
