/*
 * Gives tests a folder on a small file system of its own, so that writes can run out of space. The
 * constructor mounts either a tmpfs sized by a mount option or an ext4 image: the image is made to
 * length with ftruncate, formatted by mkfs.ext4 and loop-mounted through the mount command. A
 * failure at any step leaves mounted_ false and a reason in error_, and the destructor undoes only
 * what was done: a lazy unmount, then removal of the image. ReadOnlyMount bind-mounts a folder
 * onto itself and then remounts that bind read-only.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/process.h"

namespace odb::testing {

SmallDisk::SmallDisk(std::filesystem::path folder, Kind kind, std::uint64_t bytes) : folder_(std::move(folder)) {
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    // Without root the folder stays an ordinary directory, mounted_ stays false and error_ gives
    // the reason.
    if (::geteuid() != 0) {
        error_ = "mounting a file system needs root";
        return;
    }
    if (kind == Kind::tmpfs) {
        const auto options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            error_ = std::string("mount tmpfs: ") + std::strerror(errno);
        // mounted_ follows error_, so a failed mount leaves the destructor nothing to unmount.
        mounted_ = error_.empty();
        return;
    }
    // The image sits beside the folder as the folder's path plus ".img" (a folder /tmp/d gives
    // /tmp/d.img), outside the mount point it will cover.
    image_ = folder_;
    image_ += ".img";
    // A leftover image is removed first; O_TRUNC below would also empty it.
    std::filesystem::remove(image_, ignored);
    {
        int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate extends the empty file to exactly `bytes`, the size mkfs.ext4 then formats; on
        // failure the descriptor is still closed.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            error_ = std::string("image: ") + std::strerror(errno);
            if (fd >= 0)
                ::close(fd);
            return;
        }
        ::close(fd);
    }
    // No blocks reserved for root, so what is free is what a file may take.
    int code = -1;
    // -q keeps mkfs.ext4 quiet, and -F lets it format a plain file without asking.
    auto made = run_and_capture({"mkfs.ext4", "-q", "-F", "-m", "0", image_.string()}, &code);
    if (!made || code != 0) {
        // When the program ran, `made` holds its captured output, which becomes the reason; when
        // it could not run, the reason says so.
        error_ = "mkfs.ext4: " + made.value_or("could not be run");
        return;
    }
    auto mounted = run_and_capture({"mount", "-o", "loop,nosuid,nodev", image_.string(), folder_.string()}, &code);
    if (!mounted || code != 0) {
        error_ = "mount -o loop: " + mounted.value_or("could not be run");
        return;
    }
    // Sets the mounted root's mode to 0700, the mode the tmpfs branch gets through mode=0700.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH unmounts lazily, so a file still open under the folder does not keep the unmount
    // from happening.
    if (mounted_)
        ::umount2(folder_.c_str(), MNT_DETACH);
    // The image is removed even when mkfs or the mount failed after it was made.
    if (!image_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
    }
}

std::uint64_t SmallDisk::free_bytes() const {
    struct statvfs info{};
    // A failed statvfs reports 0, which ends fill's loop at once.
    if (::statvfs(folder_.c_str(), &info) != 0)
        return 0;
    // ext4 keeps some blocks for its own metadata, out of any file's reach.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

void SmallDisk::fill(std::uint64_t keep) const {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::vector<char> block(64 * 1024, 'f');
    while (free_bytes() > keep) {
        // Each write is at most 64 KiB and no more than what is free above keep: with 100000 free
        // and keep 30000, the first write is 65536 and the next about 4464.
        const auto step = std::min<std::uint64_t>(block.size(), free_bytes() - keep);
        // A failed or empty write, such as one that meets a full disk, ends the loop before keep
        // is reached.
        if (::write(fd, block.data(), step) <= 0)
            break;
        ::fsync(fd);
    }
    ::close(fd);
}

ReadOnlyMount::ReadOnlyMount(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Binding the folder onto itself gives it a mount of its own whose flags can change without
    // touching the file system beneath.
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = std::string("mount --bind: ") + std::strerror(errno);
        return;
    }
    // bound_ is set before the remount, so the destructor unmounts the bind even when making it
    // read-only failed; mounted() is then false through error_.
    bound_ = true;
    // A bind mount becomes read-only only through a remount with MS_BIND and MS_RDONLY.
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        error_ = std::string("mount -o remount,bind,ro: ") + std::strerror(errno);
}

ReadOnlyMount::~ReadOnlyMount() {
    if (bound_)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace odb::testing
