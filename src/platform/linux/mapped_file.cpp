#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/os_error.h"

namespace odb::platform {
namespace {

// Opens an existing file, else creates it; says which happened.
Result<FileDescriptor> open_or_create(const std::filesystem::path& path, bool& existed) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd || errno != ENOENT) {
            existed = true;
            if (!fd)
                return std::unexpected(call_error("open", errno));
            return fd;
        }
        fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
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

}  // namespace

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
            return std::unexpected(call_error(call, error));
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd_.get(), 0);
    if (view == MAP_FAILED)
        return std::unexpected(call_error("mmap", errno));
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
      size_before_(other.size_before_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        existed_ = other.existed_;
        size_before_ = other.size_before_;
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
