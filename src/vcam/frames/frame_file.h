#pragma once

// A camera's frame file: the one file through which that camera's pictures
// reach its media source. A 40-byte header, then three NV12 slots of F =
// width x height x 3 / 2 bytes: two live slots taking turns, and the
// placeholder slot.
//
//   0 magic 0x5643414D   4 width   8 height   12 fps (set when initialised)
//   16 sequence (u64, live pictures written)   24 active live slot (0 or 1)
//   28 placeholder valid   32 last live picture, ms since the epoch (u64)
//
// All little-endian. The media source reads without a lock; what it may
// rely on is the order: a slot is complete before the header names it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/log_fold.h"
#include "platform/mapped_file.h"
#include "vcam/frames/ycbcr_nv12.h"

namespace odb::vcam {

inline constexpr std::uint32_t kFrameMagic = 0x5643414D;
inline constexpr std::uint64_t kFrameHeaderSize = 40;
// Larger sizes are refused, so a hand-edited scene cannot make a file of
// many gigabytes.
inline constexpr std::uint32_t kMaxFrameDimension = 16384;

namespace frame_header {
inline constexpr std::size_t magic = 0, width = 4, height = 8, fps = 12, sequence = 16, active = 24,
                             placeholder_valid = 28, last_frame_time = 32;
}

std::uint64_t frame_slot_size(std::uint32_t width, std::uint32_t height);
std::uint64_t frame_file_size(std::uint32_t width, std::uint32_t height);

// $XDG_RUNTIME_DIR/OrvantaVCam/frame.bin; without a runtime folder, a
// private folder of ours under the temporary folder (OrvantaVCam-<uid>),
// refused when someone else owns it.
Result<std::filesystem::path> default_frame_file_path();

// One camera's writer of the shared file. Its own copies of the sequence
// and the active index are the ones that count; the header is only read
// when opening.
class SharedFrameWriter {
public:
    SharedFrameWriter(SharedFrameWriter&&) noexcept = default;
    SharedFrameWriter& operator=(SharedFrameWriter&&) noexcept = default;
    // Closes the file (close_shared_frame_file).
    ~SharedFrameWriter();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint64_t frame_size() const { return frame_size_; }
    std::uint64_t sequence() const { return sequence_; }
    std::uint32_t active() const { return active_; }
    const std::filesystem::path& path() const { return path_; }
    // Raised each time the file is made anew (its header initialised and its
    // slots zeroed): a placeholder written before is gone then.
    std::uint64_t generation() const { return generation_; }

private:
    SharedFrameWriter(platform::MappedFile file, std::uint32_t width, std::uint32_t height, std::uint32_t fps);
    std::uint8_t* view() const { return reinterpret_cast<std::uint8_t*>(file_.data()); }
    std::uint8_t* slot(std::uint32_t index) const { return view() + kFrameHeaderSize + index * frame_size_; }
    void publish_live_slot(std::uint32_t slot, bool with_time);
    // Before every write: a file that another process shortened, replaced
    // or whose header it overwrote is made anew. False while there is no
    // usable file.
    bool ready();
    // Runs a write whose faults (the file shortened meanwhile) are caught;
    // a lost file is made anew at once.
    template <class Body>
    void write_guarded(Body&& body);
    bool remake(std::string_view why);
    bool header_is_ours();
    void initialise();

    std::filesystem::path path_;
    platform::MappedFile file_;
    std::uint64_t frame_size_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t fps_ = 0;
    std::uint32_t active_ = 0;
    std::uint64_t generation_ = 0;
    bool remake_failed_ = false;
    // A file shortened again and again is told once, then counted.
    log::LogFold warnings_;
    // True once closed, and in a writer moved from.
    struct ClosedFlag {
        bool value = false;
        ClosedFlag() = default;
        ClosedFlag(ClosedFlag&& other) noexcept : value(std::exchange(other.value, true)) {}
        ClosedFlag& operator=(ClosedFlag&& other) noexcept {
            value = std::exchange(other.value, true);
            return *this;
        }
        explicit operator bool() const { return value; }
    } closed_;

    friend Result<SharedFrameWriter> open_shared_frame_file(const std::filesystem::path&, std::uint32_t,
                                                            std::uint32_t, std::uint32_t);
    friend void push_frame(SharedFrameWriter&, std::span<const std::uint8_t>);
    friend bool push_ycbcr_frame(SharedFrameWriter&, const YcbcrPlanes&);
    friend void push_green_frame_into(SharedFrameWriter&);
    friend void store_placeholder_slot(SharedFrameWriter&);
    friend bool show_placeholder_slot(SharedFrameWriter&);
    friend bool push_nv12_placeholder(SharedFrameWriter&, std::span<const std::uint8_t>);
    friend void close_shared_frame_file(SharedFrameWriter&);
};

// Opens (or creates) the file at `path` for a camera of this size: reuses
// its header and slots when magic, width and height match, the file was at
// least 40 + 3F bytes long and the active index is 0 or 1; otherwise writes
// a fresh header and zeroes the slots. The folder is created (0700) when
// missing, here and at every re-make of the file; one that is there must be
// a real folder of ours. Refuses a width or height of 0 or above 16384. Anything but a
// regular file at `path` (a link, a FIFO) is logged, removed and replaced
// by a new file.
Result<SharedFrameWriter> open_shared_frame_file(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps);

// Converts the RGBA picture into the back slot and names it in the header
// (active, then sequence, then time). A picture shorter than width x height
// x 4 bytes is refused with a warning; longer input is fine.
void push_frame(SharedFrameWriter& writer, std::span<const std::uint8_t> rgba);

// The same for a JPEG's own planes (ycbcr_nv12.h), which must be exactly
// the writer's size: false, nothing written, for any other size (the
// caller then takes the RGBA road, which has its rules for those).
bool push_ycbcr_frame(SharedFrameWriter& writer, const YcbcrPlanes& planes);

// The green picture (Y 145, U 54, V 34) into the back slot, named active;
// the time and the placeholder are left alone.
void push_green_frame_into(SharedFrameWriter& writer);

// Copies the active slot to the placeholder slot and marks it valid, with
// the last frame time 0.
void store_placeholder_slot(SharedFrameWriter& writer);

// The other way round: the placeholder slot copied into the back slot,
// named active, valid 1 and the last frame time 0. False, nothing shown,
// when the file was made anew (its placeholder slot is gone).
bool show_placeholder_slot(SharedFrameWriter& writer);

// A placeholder given as NV12 of the writer's size: as push_frame and
// store_placeholder_slot together. False when the picture does not fit or
// nothing could be written.
bool push_nv12_placeholder(SharedFrameWriter& writer, std::span<const std::uint8_t> nv12);

// Unmaps and closes; the file stays with its content. Runs once (later
// calls and the destructor do nothing).
void close_shared_frame_file(SharedFrameWriter& writer);

}  // namespace odb::vcam
