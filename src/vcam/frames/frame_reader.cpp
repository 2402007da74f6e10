/*
 * Reads a camera's frame file from the media-source side and only ever opens it read-only. The
 * header is fetched with pread, so a short file gives an error rather than a fault. Slot sizes are
 * checked against fstat before the file is mapped, and choose picks the live slot while its time
 * is recent, otherwise the placeholder slot when it is marked valid. A read lock on the open file
 * marks the camera as in use, which frame_file_held can see from another process, and replaced
 * compares inodes to notice a file swapped under the path.
 */
#include "vcam/frames/frame_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"
#include "vcam/frames/frame_file.h"

namespace odb::vcam {
namespace {

Result<void> read_exactly(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset) {
    std::uint64_t done = 0;
    // Loops because pread may return fewer bytes than asked. EINTR is retried, and a zero return
    // means the file ended early, which is reported instead of yielding a partial slot.
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(call_error("pread", errno));
        }
        if (n == 0)
            return fail("frame file ends before the slot does");
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

template <class T>
T field(const std::uint8_t* bytes, std::size_t offset) {
    // Copies with memcpy rather than casting, so unaligned header bytes are read without aliasing
    // trouble; values come out in host byte order.
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

}  // namespace

Result<FrameFileReader> FrameFileReader::open(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link at the path, and O_NONBLOCK keeps a FIFO there from blocking the
    // open. The S_ISREG check below then turns both away.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::unexpected(call_error("open", errno));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(call_error("fstat", errno));
    if (!S_ISREG(info.st_mode))
        return fail(fmt::format("{} is not a regular file", path.string()));
    return FrameFileReader(std::move(fd));
}

FrameFileReader::FrameFileReader(FrameFileReader&& other) noexcept
    : fd_(std::move(other.fd_)),
      view_(std::exchange(other.view_, nullptr)),
      view_size_(std::exchange(other.view_size_, 0)) {}

FrameFileReader& FrameFileReader::operator=(FrameFileReader&& other) noexcept {
    // Self-assignment is skipped so the view is not unmapped from under itself; otherwise the
    // current mapping is released before taking the other's.
    if (this != &other) {
        unmap();
        fd_ = std::move(other.fd_);
        view_ = std::exchange(other.view_, nullptr);
        view_size_ = std::exchange(other.view_size_, 0);
    }
    return *this;
}

FrameFileReader::~FrameFileReader() { unmap(); }

// Declared const because the mapping is cached state that changes inside const readers such as
// slot_view.
void FrameFileReader::unmap() const {
    if (view_)
        ::munmap(const_cast<std::uint8_t*>(view_), view_size_);
    view_ = nullptr;
    view_size_ = 0;
}

Result<void> FrameFileReader::map_at_least(std::uint64_t size) const {
    // The mapping only grows, and one already large enough is reused. The new mapping is made
    // before the old one is dropped, so a failed mmap leaves the previous view usable.
    if (view_size_ >= size)
        return {};
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (mapped == MAP_FAILED)
        return std::unexpected(call_error("mmap", errno));
    unmap();
    view_ = static_cast<const std::uint8_t*>(mapped);
    view_size_ = size;
    return {};
}

namespace {

// The whole file, from its first byte to any length.
struct flock whole_file(short type) {
    // A zeroed start and length from SEEK_SET cover byte 0 to the end, however far the file grows.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return range;
}

}  // namespace

bool FrameFileReader::hold_camera() const {
    auto range = whole_file(F_RDLCK);
    // The lock is non-blocking, so this returns false when it cannot be taken. An OFD lock belongs
    // to this open file description rather than to the process.
    return ::fcntl(fd_.get(), F_OFD_SETLK, &range) == 0;
}

bool frame_file_held(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Only a missing file, or a path that cannot name one, counts as not held. Any other open
    // failure, such as a permission error, is taken as held.
    if (!file)
        return errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != ENOTDIR;
    // What would stop a writer's lock: a reader's hold, seen without taking one.
    auto range = whole_file(F_WRLCK);
    // GETLK asks whether a write lock could be placed. Any reader's read lock conflicts with it
    // and shows in l_type, and a failed query is taken as held.
    if (::fcntl(file.get(), F_OFD_GETLK, &range) != 0)
        return true;
    return range.l_type != F_UNLCK;
}

bool FrameFileReader::replaced(const std::filesystem::path& path) const {
    struct stat open_file{}, named{};
    // Uses lstat, so a link now at the path counts as a different file. A path that is gone, or
    // either stat failing, counts as replaced.
    if (::fstat(fd_.get(), &open_file) != 0 || ::lstat(path.c_str(), &named) != 0)
        return true;
    return open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino;
}

Result<FrameHeader> FrameFileReader::header() const {
    std::uint8_t bytes[kFrameHeaderSize];
    // Read with pread rather than through the mapping, so a file shorter than 40 bytes gives an
    // error instead of a fault.
    TRY(read_exactly(fd_.get(), bytes, sizeof bytes, 0));
    FrameHeader header;
    header.magic = field<std::uint32_t>(bytes, frame_header::magic);
    header.width = field<std::uint32_t>(bytes, frame_header::width);
    header.height = field<std::uint32_t>(bytes, frame_header::height);
    header.fps = field<std::uint32_t>(bytes, frame_header::fps);
    header.sequence = field<std::uint64_t>(bytes, frame_header::sequence);
    header.active = field<std::uint32_t>(bytes, frame_header::active);
    header.placeholder_valid = field<std::uint32_t>(bytes, frame_header::placeholder_valid);
    header.last_frame_time = field<std::uint64_t>(bytes, frame_header::last_frame_time);
    // Only the magic is checked here; the sizes and the active index are checked by the callers
    // that use them.
    if (header.magic != kFrameMagic)
        return fail(fmt::format("not a frame file (magic {:#010x})", header.magic));
    return header;
}

Result<std::uint64_t> FrameFileReader::checked_slot_size(const FrameHeader& header, std::uint32_t index) const {
    if (index > 2)
        return fail(fmt::format("no slot {}", index));
    // These are the same bounds the writer refuses sizes by.
    if (header.width == 0 || header.height == 0 || header.width > kMaxFrameDimension ||
        header.height > kMaxFrameDimension)
        return fail(fmt::format("implausible frame size {}x{}", header.width, header.height));
    struct stat info{};
    if (::fstat(fd_.get(), &info) != 0)
        return std::unexpected(call_error("fstat", errno));
    // The file must hold the header plus all three slots that the header's size implies. Anything
    // shorter is refused before mapping, since reading past the end of a mapping faults.
    if (static_cast<std::uint64_t>(info.st_size) < frame_file_size(header.width, header.height))
        return fail("frame file is shorter than its header says");
    return frame_slot_size(header.width, header.height);
}

Result<std::span<const std::uint8_t>> FrameFileReader::slot_view(const FrameHeader& header,
                                                                 std::uint32_t index) const {
    // The size is checked every time: a mapping read past the file's end
    // faults (and the guard then costs the picture).
    const std::uint64_t size = TRY(checked_slot_size(header, index));
    TRY(map_at_least(frame_file_size(header.width, header.height)));
    // The span lives only as long as the current mapping; a later map_at_least that grows the
    // mapping unmaps this view.
    return std::span<const std::uint8_t>(view_ + kFrameHeaderSize + index * size, size);
}

Result<void> FrameFileReader::read_slot_into(const FrameHeader& header, std::uint32_t index,
                                             std::span<std::uint8_t> out) const {
    const std::uint64_t size = TRY(checked_slot_size(header, index));
    if (out.size() != size)
        return fail(fmt::format("a slot of {} bytes does not fit a buffer of {}", size, out.size()));
    return with_slot(header, index,
                     [&](std::span<const std::uint8_t> slot) { std::memcpy(out.data(), slot.data(), slot.size()); });
}

Result<std::vector<std::uint8_t>> FrameFileReader::read_slot(const FrameHeader& header, std::uint32_t index) const {
    // The buffer is sized from the header first, so read_slot_into's exact-size check passes.
    std::vector<std::uint8_t> bytes(TRY(checked_slot_size(header, index)));
    TRY(read_slot_into(header, index, bytes));
    return bytes;
}

Result<std::vector<std::uint8_t>> FrameFileReader::slot(std::uint32_t index) const {
    // A fresh header is read on each call, so the slot size follows the file as it is now.
    return read_slot(TRY(header()), index);
}

Result<ShownPicture> FrameFileReader::shown(std::uint64_t now_ms) const {
    auto picture = TRY(choose(now_ms));
    // With nothing to show, no slot is read and nv12 stays as ShownPicture constructs it.
    if (picture.source != FrameSource::nothing)
        picture.nv12 = TRY(read_slot(picture.header, picture.slot));
    return picture;
}

Result<ShownPicture> FrameFileReader::choose(std::uint64_t now_ms) const {
    ShownPicture picture;
    picture.header = TRY(header());
    const FrameHeader& h = picture.header;
    const auto stale = static_cast<std::uint64_t>(kStaleAfter.count());
    // A time of 0, which the writer stores with placeholders or when its clock failed, never
    // counts as live. Example: a last time of 10 000 ms stays live until now passes 10 000 plus
    // the stale limit, and an active index above 1 never counts as live.
    const bool live = h.last_frame_time != 0 && h.active <= 1 && now_ms <= h.last_frame_time + stale;
    if (live) {
        picture.source = FrameSource::live;
        picture.slot = h.active;
    } else if (h.placeholder_valid == 1) {
        picture.source = FrameSource::placeholder;
        picture.slot = 2;
    }
    return picture;
}

Result<ShownPicture> FrameFileReader::shown_now() const {
    // Milliseconds of the system clock since the epoch, the same base as the writer's
    // CLOCK_REALTIME stamps.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return shown(static_cast<std::uint64_t>(now.count()));
}

}  // namespace odb::vcam
