#pragma once

// The media source's side of frame.bin: what a reader of the file may
// rely on, and what it shows.
//   - live pictures arriving (a last frame time within the stale limit):
//     the slot that the header's active index names;
//   - placeholder valid and last frame time 0: the placeholder slot;
//   - live pictures stopped for longer than the stale limit: the
//     placeholder slot if valid, else nothing.
// The reader takes no lock and never trusts the header: sizes and indices
// are checked against the file before any slot is read. Slots are read with
// pread straight into the caller's buffer: another process may shorten the
// file at any moment, and a read past its end comes back short where a
// mapping would fault. Only a regular file is opened, without following a
// link or waiting on a FIFO.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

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

class FrameFileReader {
public:
    static Result<FrameFileReader> open(const std::filesystem::path& path);
    FrameFileReader(FrameFileReader&& other) noexcept = default;
    FrameFileReader& operator=(FrameFileReader&& other) noexcept = default;
    FrameFileReader(const FrameFileReader&) = delete;
    FrameFileReader& operator=(const FrameFileReader&) = delete;

    Result<FrameHeader> header() const;
    // The bytes of slot 0, 1 or 2 as the header's size gives them.
    Result<std::vector<std::uint8_t>> slot(std::uint32_t index) const;
    // What the media source shows at `now` (milliseconds since the epoch).
    Result<ShownPicture> shown(std::uint64_t now_ms) const;
    Result<ShownPicture> shown_now() const;
    // The same choice without reading the slot (nv12 stays empty), and the
    // slot's bytes read straight into `out` (exactly the slot's size), so a
    // picture goes from the file to a stream buffer without another copy.
    Result<ShownPicture> choose(std::uint64_t now_ms) const;
    Result<void> read_slot_into(const FrameHeader& header, std::uint32_t index, std::span<std::uint8_t> out) const;
    // Whether `path` now names another file than the one open (made anew,
    // removed): the reader should be opened again.
    bool replaced(const std::filesystem::path& path) const;

private:
    explicit FrameFileReader(FileDescriptor fd) : fd_(std::move(fd)) {}
    Result<std::vector<std::uint8_t>> read_slot(const FrameHeader& header, std::uint32_t index) const;
    Result<std::uint64_t> checked_slot_size(const FrameHeader& header, std::uint32_t index) const;

    FileDescriptor fd_;
};

}  // namespace odb::vcam
