/*
 * Writes one camera's pictures into a memory-mapped file that a media source reads without locks.
 * The file holds a 40-byte header, then two live NV12 slots that take turns, then a placeholder
 * slot. open_shared_frame_file maps the file and either takes over a matching header's sequence
 * and active slot or initialises everything. Each push function runs its copy through
 * write_guarded: ready() first re-makes a file that was shortened, replaced or overwritten, and
 * the mapping's faults are then caught. Every slot is filled before publish_live_slot names it
 * with release stores, and generation_ counts re-makes so the placeholder calls can tell their
 * slot was wiped.
 */
#include "vcam/frames/frame_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/log.h"
#include "core/log_fold.h"
#include "platform/folders.h"
#include "vcam/frames/nv12.h"
#include "vcam/frames/odd_file.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

// std::atomic_ref needs a non-const object, hence the const_cast. The acquire load pairs with
// store_field's release stores. The offset must suit T's alignment, which the header keeps: u32
// fields sit at multiples of 4, and u64 fields at 16 and 32.
template <class T>
T load_field(const std::uint8_t* view, std::size_t offset) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<std::uint8_t*>(view) + offset))
        .load(std::memory_order_acquire);
}

// Release stores: the slot bytes written before are visible to a reader
// that sees the new header value (x86-64 plain stores; the compiler may
// not move them ahead either).
template <class T>
void store_field(std::uint8_t* view, std::size_t offset, T value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(view + offset)).store(value, std::memory_order_release);
}

// The camera folder, made again whenever it is gone (a cleanup tool or a
// user may remove it while cameras run): 0700, and one that is there must
// be a real folder of ours (ensure_private_folder). A file in its place or
// a parent that cannot be made shows when the frame file is opened, with
// the call that failed.
Result<void> make_camera_folder(const std::filesystem::path& file) {
    // A bare file name has no folder to make, so nothing is done.
    if (!file.has_parent_path())
        return {};
    const auto folder = file.parent_path();
    std::error_code ignored;
    // Only the grandparent is made this way, with its error dropped. The camera folder itself goes
    // through ensure_private_folder, so its mode and owner are checked.
    std::filesystem::create_directories(folder.parent_path(), ignored);
    auto made = platform::ensure_private_folder(folder);
    struct stat info{};
    // A failure is returned only when a folder or a link stands at the path, since that is a
    // folder that is not ours. Any other failure is left for open_shared to report with its own
    // failing call.
    if (!made && ::lstat(folder.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)))
        return made;
    return {};
}

std::uint64_t now_milliseconds() {
    timespec now{};
    // A failed clock or a time before the epoch gives 0, which the reader's choose never takes as
    // a live picture. Example: 1000 s and 2 500 000 ns give 1 000 002 ms.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace

std::uint64_t frame_slot_size(std::uint32_t width, std::uint32_t height) { return nv12_size(width, height); }

// Counts the header plus the two live slots and the placeholder slot. The sum is kept in 64 bits,
// so a 16384 x 16384 camera does not overflow.
std::uint64_t frame_file_size(std::uint32_t width, std::uint32_t height) {
    return kFrameHeaderSize + 3 * frame_slot_size(width, height);
}

Result<std::filesystem::path> default_frame_file_path() {
    // Only an absolute runtime folder is used; an empty or relative value falls through to the
    // temporary folder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::filesystem::path(runtime) / "OrvantaVCam" / "frame.bin";
    // /tmp is shared by every user: the folder must be ours alone.
    std::error_code error;
    auto temporary = std::filesystem::temp_directory_path(error);
    if (error)
        temporary = "/tmp";
    // Keyed by the effective user id, so two users on one machine never share a folder.
    auto folder = temporary / fmt::format("OrvantaVCam-{}", ::geteuid());
    TRY(platform::ensure_private_folder(folder));
    return folder / "frame.bin";
}

SharedFrameWriter::SharedFrameWriter(platform::MappedFile file, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps)
    : path_(file.path()),
      file_(std::move(file)),
      frame_size_(frame_slot_size(width, height)),
      width_(width),
      height_(height),
      fps_(fps) {}

SharedFrameWriter::~SharedFrameWriter() { close_shared_frame_file(*this); }

// Must run inside a fault guard, as both callers do. The slots are zeroed first, then the header
// from sequence onward (sequence, active, placeholder flag, time), then the size fields, with the
// magic stored last. The local sequence_ and active_ are reset to match the zeroed counters.
void SharedFrameWriter::initialise() {
    std::uint8_t* view = this->view();
    std::memset(view + kFrameHeaderSize, 0, 3 * frame_size_);
    std::memset(view + frame_header::sequence, 0, kFrameHeaderSize - frame_header::sequence);
    store_field<std::uint32_t>(view, frame_header::width, width_);
    store_field<std::uint32_t>(view, frame_header::height, height_);
    store_field<std::uint32_t>(view, frame_header::fps, fps_);
    store_field<std::uint32_t>(view, frame_header::magic, kFrameMagic);
    sequence_ = 0;
    active_ = 0;
}

// A read that faults, because the file was shortened under the mapping, counts as not ours, so
// ready() then re-makes the file. The fps is not compared.
bool SharedFrameWriter::header_is_ours() {
    bool ours = false;
    const bool intact = file_.fault_guarded([&] {
        const std::uint8_t* view = this->view();
        ours = load_field<std::uint32_t>(view, frame_header::magic) == kFrameMagic &&
               load_field<std::uint32_t>(view, frame_header::width) == width_ &&
               load_field<std::uint32_t>(view, frame_header::height) == height_;
    });
    return intact && ours;
}

bool SharedFrameWriter::remake(std::string_view why) {
    // The warning and the error are each logged only on the first attempt of a failing run.
    // remake_failed_ stays set until an open succeeds, so a folder that cannot be made is not
    // reported on every picture.
    if (!remake_failed_)
        // Each reason a kind of its own (the path is the writer's one).
        warnings_.write(log::Level::warn, kTarget, fmt::format("Frame file '{}' {}; making it anew", path_.string(), why));
    // The old mapping is dropped before anything else, so a failed re-make leaves no open file and
    // the next ready() tries again.
    file_.close();
    // The folder too may have gone with the file.
    Result<platform::MappedFile> opened = std::unexpected(Error());
    if (auto folder = make_camera_folder(path_); !folder) {
        opened = std::unexpected(folder.error());
    } else {
        if (clear_odd_file(path_))
            warnings_.warn(kTarget, "Frame file '{}' is not a regular file; making it anew", path_.string());
        opened = platform::MappedFile::open_shared(path_, frame_file_size(width_, height_));
    }
    if (!opened) {
        if (!remake_failed_)
            log::error(kTarget, "Could not make the frame file '{}' anew: {}", path_.string(),
                       opened.error().message());
        remake_failed_ = true;
        return false;
    }
    file_ = std::move(*opened);
    remake_failed_ = false;
    // Raised before initialise, so callers comparing generations see the wipe even if initialise
    // then faults.
    ++generation_;
    // Nothing in it can be trusted any more: a fresh header, empty slots.
    return file_.fault_guarded([&] { initialise(); });
}

bool SharedFrameWriter::ready() {
    // The checks run in this order on each write: a closed writer stops here for good, then the
    // mapping's own state is checked, then the header's contents.
    if (closed_)
        return false;
    if (!file_.is_open() || file_.lost() || file_.detached())
        return remake("was shortened, removed or replaced by another process");
    if (!header_is_ours())
        return remake(file_.lost() ? "was shortened by another process" : "has a header this camera did not write");
    return true;
}

template <class Body>
void SharedFrameWriter::write_guarded(Body&& body) {
    if (!ready())
        return;
    // A fault mid-write leaves a half-written slot in a file that is gone. The re-make replaces it
    // with zeroed slots, so the picture is simply dropped.
    if (!file_.fault_guarded(std::forward<Body>(body)))
        (void)remake("was shortened by another process");
}

Result<SharedFrameWriter> open_shared_frame_file(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps) {
    // Example: 16384 x 9216 passes, while 16385 x 1 and 0 x 480 are refused before any file is
    // touched.
    if (width == 0 || height == 0 || width > kMaxFrameDimension || height > kMaxFrameDimension)
        return fail(fmt::format("Unsupported frame size {}x{} (1 to {} pixels each way)", width, height,
                                kMaxFrameDimension));
    TRY(make_camera_folder(path));
    log::LogFold warnings;
    if (clear_odd_file(path))
        warnings.warn(kTarget, "Frame file '{}' is not a regular file; making it anew", path.string());
    const std::uint64_t total = frame_file_size(width, height);
    // existed and size_before report the file as it was found, which the reuse check below needs.
    auto file = TRY(platform::MappedFile::open_shared(path, total));
    const bool existed = file.existed();
    const std::uint64_t size_before = file.size_before();
    // From here on, returning early runs the writer's destructor, which closes the file.
    SharedFrameWriter writer(std::move(file), width, height, fps);

    // Anything else in the header (a file written by some other program)
    // would put the back slot outside the mapping.
    bool reusable = false;
    const bool intact = writer.file_.fault_guarded([&] {
        const std::uint8_t* view = writer.view();
        reusable = existed && size_before >= total &&
                   load_field<std::uint32_t>(view, frame_header::magic) == kFrameMagic &&
                   load_field<std::uint32_t>(view, frame_header::width) == width &&
                   load_field<std::uint32_t>(view, frame_header::height) == height &&
                   load_field<std::uint32_t>(view, frame_header::active) <= 1;
        if (reusable) {
            // The stored sequence is taken over, so counting goes on from where the file left off
            // instead of restarting at 0.
            writer.sequence_ = load_field<std::uint64_t>(view, frame_header::sequence);
            writer.active_ = load_field<std::uint32_t>(view, frame_header::active);
        } else {
            writer.initialise();
        }
    });
    if (!intact)
        return fail(fmt::format("{} was shortened by another process while it was opened", path.string()));
    if (reusable)
        log::info(kTarget, "Reusing existing frame file (seq={}, active={})", writer.sequence_, writer.active_);
    log::info(kTarget, "Shared frame file '{}' ready ({}x{}@{}fps, double-buffered)", path.string(), width, height,
              fps);
    return writer;
}

void SharedFrameWriter::publish_live_slot(std::uint32_t slot, bool with_time) {
    // Publishes in the order active, sequence, time, each a release store after the slot's bytes.
    // With with_time false the last frame time is left as it was, so such pictures do not refresh
    // liveness.
    active_ = slot;
    store_field<std::uint32_t>(view(), frame_header::active, active_);
    ++sequence_;
    store_field<std::uint64_t>(view(), frame_header::sequence, sequence_);
    if (with_time)
        store_field<std::uint64_t>(view(), frame_header::last_frame_time, now_milliseconds());
}

void push_frame(SharedFrameWriter& writer, std::span<const std::uint8_t> rgba) {
    if (writer.closed_)
        return;
    // Computed in 64 bits. Example: 640 x 480 needs 1 228 800 bytes.
    const std::uint64_t needed = 4 * static_cast<std::uint64_t>(writer.width_) * writer.height_;
    if (rgba.size() < needed) {
        log::warn(kTarget, "push_frame: RGBA buffer too small ({} < {})", rgba.size(), needed);
        return;
    }
    writer.write_guarded([&] {
        // The slot not currently named: active 0 gives back 1 and active 1 gives back 0, so the
        // slot the header names is never overwritten.
        const std::uint32_t back = 1 - writer.active_;
        rgba_to_nv12(rgba.data(), writer.width_, writer.height_, writer.slot(back));
        writer.publish_live_slot(back, true);
    });
}

bool push_ycbcr_frame(SharedFrameWriter& writer, const YcbcrPlanes& planes) {
    if (writer.closed_)
        return true;  // as push_frame: a closed writer takes every picture and writes none
    // Checked before any write, so the caller can still send the same picture down the RGBA path.
    if (planes.width != writer.width_ || planes.height != writer.height_)
        return false;
    writer.write_guarded([&] {
        const std::uint32_t back = 1 - writer.active_;
        ycbcr_to_nv12(planes, writer.slot(back));
        writer.publish_live_slot(back, true);
    });
    return true;
}

void push_green_frame_into(SharedFrameWriter& writer) {
    writer.write_guarded([&] {
        const std::uint32_t back = 1 - writer.active_;
        std::uint8_t* slot = writer.slot(back);
        const std::uint64_t pixels = static_cast<std::uint64_t>(writer.width_) * writer.height_;
        // Y plane: one byte per pixel, all 145.
        std::memset(slot, 145, pixels);
        // Pairs of U 54, V 34 over the chroma plane, never past the slot (with
        // 2 or 3 pixels over a multiple of 4 the last pair would not fit).
        const std::uint64_t chroma_bytes = std::min(2 * (pixels / 2 - pixels / 4), writer.frame_size_ - pixels);
        // Example: 4 x 2 pixels give 8 Y bytes and 2 x (4 - 2) = 4 chroma bytes, written U V U V.
        for (std::uint64_t i = 0; i < chroma_bytes; ++i)
            slot[pixels + i] = i % 2 == 0 ? 0x36 : 0x22;
        writer.publish_live_slot(back, false);
    });
}

void store_placeholder_slot(SharedFrameWriter& writer) {
    writer.write_guarded([&] {
        // Copies the slot the header names, which is complete since it was published. Setting the
        // time to 0 then makes the reader fall back to this placeholder at once.
        std::memcpy(writer.slot(2), writer.slot(writer.active_), writer.frame_size_);
        store_field<std::uint32_t>(writer.view(), frame_header::placeholder_valid, 1);
        store_field<std::uint64_t>(writer.view(), frame_header::last_frame_time, 0);
    });
}

bool show_placeholder_slot(SharedFrameWriter& writer) {
    // Taken before write_guarded. A re-make in ready(), or one after a fault, changes generation_,
    // and then nothing is reported as shown.
    const std::uint64_t generation = writer.generation_;
    bool shown = false;
    writer.write_guarded([&] {
        if (writer.generation_ != generation ||
            load_field<std::uint32_t>(writer.view(), frame_header::placeholder_valid) != 1)
            return;
        const std::uint32_t back = 1 - writer.active_;
        // Uses the same back-slot rule as live pictures. The time is cleared after publishing, so
        // the reader keeps choosing the placeholder slot.
        std::memcpy(writer.slot(back), writer.slot(2), writer.frame_size_);
        writer.publish_live_slot(back, false);
        store_field<std::uint64_t>(writer.view(), frame_header::last_frame_time, 0);
        shown = true;
    });
    return shown && writer.generation_ == generation;
}

bool push_nv12_placeholder(SharedFrameWriter& writer, std::span<const std::uint8_t> nv12) {
    if (nv12.size() != writer.frame_size_)
        return false;
    bool written = false;
    std::uint64_t generation = 0;
    writer.write_guarded([&] {
        // Taken inside the body, after ready() has done any re-make. Only a re-make caused by a
        // fault during these copies makes the result false.
        generation = writer.generation_;
        const std::uint32_t back = 1 - writer.active_;
        std::memcpy(writer.slot(back), nv12.data(), nv12.size());
        writer.publish_live_slot(back, false);
        std::memcpy(writer.slot(2), nv12.data(), nv12.size());
        store_field<std::uint32_t>(writer.view(), frame_header::placeholder_valid, 1);
        store_field<std::uint64_t>(writer.view(), frame_header::last_frame_time, 0);
        written = true;
    });
    // A file shortened under the copy was made anew: nothing of it is there.
    return written && writer.generation_ == generation;
}

void close_shared_frame_file(SharedFrameWriter& writer) {
    if (writer.closed_)
        return;
    // Set first, so the destructor and later calls return at once. A moved-from writer already has
    // it set, so its destructor leaves the moved file alone.
    writer.closed_.value = true;
    // Any warnings still being counted are written out before the file goes.
    writer.warnings_.flush();
    writer.file_.close();
    log::info(kTarget, "Closed shared frame file");
}

}  // namespace odb::vcam
