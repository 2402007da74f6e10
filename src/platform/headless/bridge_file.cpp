#include "platform/headless/bridge_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/os_error.h"

namespace odb::platform::headless {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close(2)'s own result: a write may only fail there.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Result<void> write_private_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) {
        std::error_code ignored;  // a folder that cannot be made fails the creation below
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // The old file goes first, so no reader takes the last run's token for
    // this one's while the program starts.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error(errno));

    // mkostemp creates the file exclusively (never through a link), mode 0600.
    std::string temporary = path.string() + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return std::unexpected(os_error(errno));
    auto written = [&]() -> Result<void> {
        if (::fchmod(file.get(), 0600) != 0)
            return std::unexpected(os_error(errno));
        TRY(write_all(file.get(), content));
        if (::fsync(file.get()) != 0 || file.close() != 0)
            return std::unexpected(os_error(errno));
        // rename replaces whatever holds the name now, a link included.
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(os_error(errno));
        return {};
    }();
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

}  // namespace odb::platform::headless
