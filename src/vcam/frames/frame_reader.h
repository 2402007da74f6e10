#pragma once

// The media source's side of frame.bin: what a reader of the file may
// rely on, and what it shows.
//   - live pictures arriving (a last frame time within the stale limit):
//     the slot that the header's active index names;
//   - placeholder valid and last frame time 0: the placeholder slot;
//   - live pictures stopped for longer than the stale limit: the
//     placeholder slot if valid, else nothing.
// The reader takes no lock and never trusts the header: sizes and indices
// are checked against the file before any slot is read. Slots are read
// through a read-only mapping of the file (the program only ever grows it),
// so a picture costs one copy and no page-cache walk. Another process may
// still shorten the file at any moment: every read of the mapping runs
// inside a guard (platform/mapped_file.h), so a fault costs that picture,
// never the process. Only a regular file is opened, without following a
// link or waiting on a FIFO.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"
#include "platform/mapped_file.h"

namespace odb::vcam {

struct FrameHeader {
    std::uint32_t magic = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint64_t sequence = 0;
    std::uint32_t active = 0;
    std::uint32_t placeholder_valid = 0;
    std::uint64_t last_frame_time = 0;  // ms since the epoch; 0: none since the placeholder
};

enum class FrameSource { live, placeholder, nothing };

struct ShownPicture {
    FrameSource source = FrameSource::nothing;
    std::uint32_t slot = 0;  // 0 or 1 live, 2 placeholder
    FrameHeader header;
    std::vector<std::uint8_t> nv12;  // empty when nothing is shown
};

inline constexpr std::chrono::milliseconds kStaleAfter{3000};

// Whether some process holds the camera of the frame file at `path`
// (FrameFileReader::hold_camera): true also when it cannot be told (the
// file not to be opened for another reason than its absence).
bool frame_file_held(const std::filesystem::path& path);

class FrameFileReader {
public:
    static Result<FrameFileReader> open(const std::filesystem::path& path);
    FrameFileReader(FrameFileReader&& other) noexcept;
    FrameFileReader& operator=(FrameFileReader&& other) noexcept;
    FrameFileReader(const FrameFileReader&) = delete;
    FrameFileReader& operator=(const FrameFileReader&) = delete;
    ~FrameFileReader();

    Result<FrameHeader> header() const;
    // The bytes of slot 0, 1 or 2 as the header's size gives them.
    Result<std::vector<std::uint8_t>> slot(std::uint32_t index) const;
    // What the media source shows at `now` (milliseconds since the epoch).
    Result<ShownPicture> shown(std::uint64_t now_ms) const;
    Result<ShownPicture> shown_now() const;
    // The same choice without reading the slot (nv12 stays empty), and the
    // slot's bytes copied straight into `out` (exactly the slot's size), so
    // a picture goes from the file to a stream buffer without another copy.
    Result<ShownPicture> choose(std::uint64_t now_ms) const;
    Result<void> read_slot_into(const FrameHeader& header, std::uint32_t index, std::span<std::uint8_t> out) const;
    // Runs `body` on the slot's bytes where they lie in the file (for a
    // conversion straight from it); an error when the file was shortened
    // under it (the bytes it saw are then worthless).
    template <class Body>
    Result<void> with_slot(const FrameHeader& header, std::uint32_t index, Body&& body) const {
        auto view = TRY(slot_view(header, index));
        volatile int lost = 0;
        {
            platform::MappedFile::GuardScope guard(
                reinterpret_cast<std::byte*>(const_cast<std::uint8_t*>(view_)), view_size_, lost);
            std::forward<Body>(body)(view);
        }
        if (lost) {
            unmap();
            return fail("frame file was shortened while it was read");
        }
        return {};
    }
    // Whether `path` now names another file than the one open (made anew,
    // removed): the reader should be opened again.
    bool replaced(const std::filesystem::path& path) const;
    // A media source holds its camera while it reads: a shared lock on the
    // open file (an open file description's, gone with the process), which
    // every process that opens the file sees, in whatever pid namespace.
    bool hold_camera() const;

private:
    explicit FrameFileReader(FileDescriptor fd) : fd_(std::move(fd)) {}
    Result<std::vector<std::uint8_t>> read_slot(const FrameHeader& header, std::uint32_t index) const;
    Result<std::uint64_t> checked_slot_size(const FrameHeader& header, std::uint32_t index) const;
    // The slot's bytes in the mapping: valid until the next call, and to be
    // read only inside a guard.
    Result<std::span<const std::uint8_t>> slot_view(const FrameHeader& header, std::uint32_t index) const;
    Result<void> map_at_least(std::uint64_t size) const;
    void unmap() const;

    FileDescriptor fd_;
    // Mapped when a slot is first read, and again larger when the file grew
    // or after a read lost it.
    mutable const std::uint8_t* view_ = nullptr;
    mutable std::uint64_t view_size_ = 0;
};

}  // namespace odb::vcam
