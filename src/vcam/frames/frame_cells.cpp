#include "vcam/frames/frame_cells.h"

#include <sys/stat.h>

#include "vcam/frames/nv12.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

}  // namespace

FrameWriterCell::FrameWriterCell(FrameFileSpec file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    (void)open_writer();
}

bool FrameWriterCell::open_writer() {
    if (!file_)
        return false;
    auto opened = open_shared_frame_file(file_->path, file_->width, file_->height, file_->fps);
    if (!opened) {
        open_failures_.error(kTarget, "Failed to create shared memory: {}", opened.error().message());
        return false;
    }
    writer_.emplace(std::move(*opened));
    return true;
}

void set_pending_frame(PendingFrameSlot& slot, std::vector<std::uint8_t> buffer) { slot.set(std::move(buffer)); }

std::optional<PlaceholderSource> placeholder_source(const std::filesystem::path& picture, std::uint32_t width,
                                                    std::uint32_t height) {
    struct stat info{};
    if (picture.empty() || ::stat(picture.c_str(), &info) != 0)
        return std::nullopt;
    PlaceholderSource source;
    source.picture = picture;
    source.device = static_cast<std::uint64_t>(info.st_dev);
    source.inode = static_cast<std::uint64_t>(info.st_ino);
    source.size = static_cast<std::uint64_t>(info.st_size);
    source.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    source.width = width;
    source.height = height;
    return source;
}

void push_placeholder_frame(FrameWriterCell& writer, PendingFrameSlot& pending, std::span<const std::uint8_t> rgba,
                            const std::optional<PlaceholderSource>& source) {
    pending.clear();
    writer.with_writer_and_mark([&](SharedFrameWriter& w, std::optional<FrameWriterCell::PlaceholderMark>& mark,
                                    std::optional<FrameWriterCell::AheadPlaceholder>& ahead) {
        ahead.reset();
        // A picture too small is refused by push_frame; the slot that was
        // active still becomes the placeholder.
        const bool whole = rgba.size() >= 4 * static_cast<std::uint64_t>(w.width()) * w.height();
        push_frame(w, rgba);
        store_placeholder_slot(w);
        if (source && whole && source->width == w.width() && source->height == w.height())
            mark = FrameWriterCell::PlaceholderMark{*source, w.generation()};
        else
            mark.reset();
    });
    pending.clear();
}

bool show_kept_placeholder(FrameWriterCell& writer, PendingFrameSlot& pending, const PlaceholderSource& source) {
    bool shown = false;
    pending.clear();
    writer.with_writer_and_mark([&](SharedFrameWriter& w, std::optional<FrameWriterCell::PlaceholderMark>& mark,
                                    std::optional<FrameWriterCell::AheadPlaceholder>& ahead) {
        if (mark && mark->source == source && mark->generation == w.generation()) {
            shown = show_placeholder_slot(w) && mark->generation == w.generation();
        } else if (ahead && ahead->source == source) {
            shown = push_nv12_placeholder(w, ahead->nv12);
            if (shown)
                mark = FrameWriterCell::PlaceholderMark{source, w.generation()};
            ahead.reset();
        }
    });
    pending.clear();
    return shown;
}

void keep_placeholder_ahead(FrameWriterCell& writer, std::span<const std::uint8_t> rgba,
                            const PlaceholderSource& source) {
    if (rgba.size() < 4 * static_cast<std::uint64_t>(source.width) * source.height)
        return;
    // Converted outside the lock: the frame thread keeps writing meanwhile.
    std::vector<std::uint8_t> nv12(nv12_size(source.width, source.height));
    rgba_to_nv12(rgba.data(), source.width, source.height, nv12.data());
    writer.with_writer_and_mark([&](SharedFrameWriter& w, std::optional<FrameWriterCell::PlaceholderMark>&,
                                    std::optional<FrameWriterCell::AheadPlaceholder>& ahead) {
        if (w.width() == source.width && w.height() == source.height)
            ahead = FrameWriterCell::AheadPlaceholder{source, std::move(nv12)};
    });
}

void push_green_frame(FrameWriterCell& writer) {
    writer.with_writer([](SharedFrameWriter& w) { push_green_frame_into(w); });
}

}  // namespace odb::vcam
