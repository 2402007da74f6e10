#include "platform/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"

namespace odb::platform {
namespace {

// The guards of this thread, innermost first; SIGBUS is delivered to the
// thread whose access faulted. Static TLS of the executable: safe to read
// in a signal handler.
constinit thread_local MappedFile::GuardScope* innermost_guard = nullptr;
struct sigaction previous_bus_action{};

// Only these codes report an access of this thread that faulted; anything
// else (sent by a process, by the kernel as SI_KERNEL, or a memory error
// reported ahead of use as BUS_MCEERR_AO) names no access of ours, whatever
// si_addr then reads as.
bool is_access_fault(int code) {
    return code == BUS_ADRERR || code == BUS_OBJERR || code == BUS_ADRALN || code == BUS_MCEERR_AR;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const bool fault = is_access_fault(info->si_code);
    const bool sent = !fault;
    auto* address = static_cast<std::byte*>(info->si_addr);
    for (auto* guard = fault ? innermost_guard : nullptr; guard; guard = guard->outer) {
        if (address < guard->start || address >= guard->start + guard->length)
            continue;
        // Private zero pages where the file's were: the faulting access is
        // made again into them, and the file is lost to its owner.
        void* replaced = ::mmap(guard->start, guard->length, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            *guard->lost = 1;
            return;
        }
        break;
    }
    // Not ours: as the process had it before.
    if ((previous_bus_action.sa_flags & SA_SIGINFO) && previous_bus_action.sa_sigaction) {
        previous_bus_action.sa_sigaction(signal, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal);
        return;
    }
    // Ignored, where the kernel lets it be: the guard stays in place. (A
    // fault cannot be ignored: made again, it would fault for ever.)
    if (sent && previous_bus_action.sa_handler == SIG_IGN)
        return;
    // The default action: a fault ends the process once the access is made
    // again; a sent signal is sent again, and ends it once this returns.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
    if (sent)
        ::raise(SIGBUS);
}

void install_bus_error_handler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_sigaction = &on_bus_error;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_bus_action);
    });
}

// Opens an existing file, else creates it; says which happened. Never
// follows a link, never waits on a FIFO.
Result<FileDescriptor> open_or_create(const std::filesystem::path& path, bool& existed) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd || errno != ENOENT) {
            existed = true;
            if (!fd)
                return std::unexpected(call_error("open", errno));
            return fd;
        }
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (fd || errno != EEXIST) {
            existed = false;
            if (!fd)
                return std::unexpected(call_error("open", errno));
            return fd;
        }
        // Another process created it between the two calls: open that one.
    }
    return std::unexpected(call_error("open", EEXIST));
}

// What a failed open made is taken back: a file it created is cut to
// nothing and removed (while the path still names it), one that was there
// goes back to its old size. A file that did not fit then holds no space
// another camera, or the user's root file system, needs.
void undo_open(int fd, const std::filesystem::path& path, bool existed, std::uint64_t size_before) {
    if (existed) {
        (void)::ftruncate(fd, static_cast<off_t>(size_before));
        return;
    }
    (void)::ftruncate(fd, 0);
    struct stat open_file{}, named{};
    if (::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
        open_file.st_ino == named.st_ino)
        ::unlink(path.c_str());
}

}  // namespace

MappedFile::GuardScope::GuardScope(std::byte* start, std::uint64_t length, volatile int& lost)
    : start(start), length(length), lost(&lost), outer(innermost_guard) {
    install_bus_error_handler();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermost_guard = this;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

MappedFile::GuardScope::~GuardScope() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermost_guard = outer;
}

bool MappedFile::detached() const {
    if (!fd_)
        return true;
    struct stat open_file{}, named{};
    if (::fstat(fd_.get(), &open_file) != 0 || ::lstat(path_.c_str(), &named) != 0)
        return true;
    return open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino ||
           static_cast<std::uint64_t>(open_file.st_size) < size_;
}

Result<MappedFile> MappedFile::open_shared(const std::filesystem::path& path, std::uint64_t size) {
    MappedFile file;
    file.path_ = path;
    file.fd_ = TRY(open_or_create(path, file.existed_));
    struct stat info{};
    if (::fstat(file.fd_.get(), &info) != 0)
        return std::unexpected(call_error("fstat", errno));
    if (!S_ISREG(info.st_mode))
        return fail(fmt::format("{} is not a regular file", path.string()));
    // The size before growing decides whether the old content may be reused.
    file.size_before_ = static_cast<std::uint64_t>(info.st_size);
    auto undone = [&](Error error) {
        undo_open(file.fd_.get(), path, file.existed_, file.size_before_);
        return std::unexpected(std::move(error));
    };
    if (file.size_before_ < size) {
        // Reserving the space means a full file system fails here, not with
        // SIGBUS on the first store into the mapping.
        std::string_view call = "posix_fallocate";
        int error = ::posix_fallocate(file.fd_.get(), 0, static_cast<off_t>(size));
        if (error == EOPNOTSUPP || error == EINVAL) {
            call = "ftruncate";
            error = ::ftruncate(file.fd_.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
        }
        if (error != 0)
            return undone(call_error(call, error));
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd_.get(), 0);
    if (view == MAP_FAILED)
        return undone(call_error("mmap", errno));
    file.data_ = static_cast<std::byte*>(view);
    file.size_ = size;
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      existed_(other.existed_),
      size_before_(other.size_before_),
      lost_(other.lost_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        existed_ = other.existed_;
        size_before_ = other.size_before_;
        lost_ = other.lost_;
    }
    return *this;
}

MappedFile::~MappedFile() { close(); }

void MappedFile::close() {
    if (data_)
        ::munmap(data_, size_);
    fd_.reset();
    data_ = nullptr;
    size_ = 0;
    lost_ = 0;
}

Result<void> ensure_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(call_error("mkdir", errno));
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(call_error("lstat", errno));
    if (!S_ISDIR(info.st_mode))
        return fail(fmt::format("{} is not a folder", path.string()));
    if (info.st_uid != ::geteuid())
        return fail(fmt::format("{} belongs to another user", path.string()));
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(call_error("chmod", errno));
    return {};
}

}  // namespace odb::platform
