#pragma once

// The two cells through which a running camera's pictures pass: the writer
// cell (the camera's frame-file writer, empty while the file cannot be
// made) and the pending-frame slot (at most one picture waiting for the
// frame thread; the newest wins). The camera, its frame thread and
// FrameSlots share them.
//
// Neither cell's lock is held while the other's is taken; the slot's lock is
// held only to swap a buffer in or out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/log_fold.h"
#include "vcam/frames/frame_file.h"

namespace odb::vcam {

// The picture file a placeholder was rendered from, as it was then, and the
// size it was rendered at: a file changed since (a new picture saved under
// the same name) is another placeholder.
struct PlaceholderSource {
    std::filesystem::path picture;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PlaceholderSource&) const = default;
};

// None when nothing can be read at `picture`.
std::optional<PlaceholderSource> placeholder_source(const std::filesystem::path& picture, std::uint32_t width,
                                                    std::uint32_t height);

// Where a camera's frame file is made, and for what pictures.
struct FrameFileSpec {
    std::filesystem::path path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

class FrameWriterCell {
public:
    FrameWriterCell() = default;
    explicit FrameWriterCell(std::optional<SharedFrameWriter> writer) : writer_(std::move(writer)) {}
    // Opens the camera's frame file. When that fails ("Failed to create
    // shared memory: {}" is logged) the cell stays empty and every write
    // tries again: a camera whose folder was full, or held a folder where
    // its file belongs, shows pictures once the file can be made.
    explicit FrameWriterCell(FrameFileSpec file);
    FrameWriterCell(const FrameWriterCell&) = delete;
    FrameWriterCell& operator=(const FrameWriterCell&) = delete;

    // Runs `body(writer)` under the lock; false (nothing run) when the cell
    // is empty or broken. A body that throws leaves the cell broken: the
    // file may hold half a picture and the writer's copies may be wrong, so
    // every later write is skipped.
    template <class Body>
    bool with_writer(Body&& body) {
        std::lock_guard lock(mutex_);
        if (broken_ || (!writer_ && !open_writer()))
            return false;
        try {
            std::forward<Body>(body)(*writer_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return true;
    }

    bool broken() {
        std::lock_guard lock(mutex_);
        return broken_;
    }

    // What the placeholder slot holds: the source it was rendered from, for
    // as long as the file is the one it was written into.
    struct PlaceholderMark {
        PlaceholderSource source;
        std::uint64_t generation = 0;
    };
    // A placeholder rendered ahead for a camera whose placeholder slot must
    // stay as it is: its NV12 picture, until the slot is written anew.
    struct AheadPlaceholder {
        PlaceholderSource source;
        std::vector<std::uint8_t> nv12;
    };
    // As with_writer, the body also given the mark and the picture kept
    // ahead, to read or change.
    template <class Body>
    bool with_writer_and_mark(Body&& body) {
        return with_writer([&](SharedFrameWriter& writer) { std::forward<Body>(body)(writer, mark_, ahead_); });
    }

private:
    // With the lock held: the frame file made, when the cell knows where.
    bool open_writer();

    std::mutex mutex_;
    std::optional<SharedFrameWriter> writer_;
    std::optional<FrameFileSpec> file_;
    log::LogFold open_failures_;
    bool broken_ = false;
    std::optional<PlaceholderMark> mark_;
    std::optional<AheadPlaceholder> ahead_;
};

// Only pointer swaps happen under its lock, and none of them can fail, so
// the slot never holds anything half-made. The frame thread sleeps on it
// until a picture or its stop comes: an idle camera costs nothing.
struct PendingFrameSlot {
public:
    // Stores the buffer, dropping the one waiting, and wakes the frame thread.
    void set(std::vector<std::uint8_t> buffer) {
        std::optional<std::vector<std::uint8_t>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = std::exchange(frame_, std::move(buffer));
        }
        changed_.notify_one();
    }
    // The waiting buffer, if any, leaving the slot empty.
    std::optional<std::vector<std::uint8_t>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(frame_, std::nullopt);
    }
    // Waits for a buffer and takes it; none once `stop` is set (wake() tells
    // the waiter to look).
    std::optional<std::vector<std::uint8_t>> wait_and_take(const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return frame_.has_value() || stop.load(); });
        if (stop.load())
            return std::nullopt;
        return std::exchange(frame_, std::nullopt);
    }
    void wake() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
    void clear() { (void)take(); }
    bool has_frame() {
        std::lock_guard lock(mutex_);
        return frame_.has_value();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::vector<std::uint8_t>> frame_;
};

// The newest picture wins; there is no queue.
void set_pending_frame(PendingFrameSlot& slot, std::vector<std::uint8_t> buffer);

// Writes the placeholder: clears the pending slot, converts the picture into
// a live slot, copies that to the placeholder slot (valid 1, last frame time
// 0) and clears the pending slot again, so a frame that came in meanwhile
// cannot cover the placeholder. An empty or broken cell writes nothing.
// With a source, the cell remembers what the placeholder slot now holds.
void push_placeholder_frame(FrameWriterCell& writer, PendingFrameSlot& pending, std::span<const std::uint8_t> rgba,
                            const std::optional<PlaceholderSource>& source = std::nullopt);

// Shows the placeholder slot again, as push_placeholder_frame leaves it,
// when it holds the picture of `source` (rendered from that very file at
// that size into this very file); false, nothing written, otherwise. Costs
// a copy of one slot: the ending needs no render for it.
bool show_kept_placeholder(FrameWriterCell& writer, PendingFrameSlot& pending, const PlaceholderSource& source);

// Keeps the placeholder rendered from `source` for the ending, leaving the
// frame file as it is: for a camera the interface is painting, or whose
// placeholder slot stays as it was when the global picture changes. One
// picture a camera; a placeholder written into the file replaces it.
void keep_placeholder_ahead(FrameWriterCell& writer, std::span<const std::uint8_t> rgba,
                            const PlaceholderSource& source);

// The plain green picture, for when no placeholder can be made. The waiting
// frame, the time and the placeholder slot stay as they are.
void push_green_frame(FrameWriterCell& writer);

}  // namespace odb::vcam
