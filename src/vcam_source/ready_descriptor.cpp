#include "vcam_source/ready_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace odb::vcam_source {

ReadyDescriptor::ReadyDescriptor(int fd) {
    if (fd <= STDERR_FILENO)
        return;
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0)
        return;
    const int access = status & O_ACCMODE;
    if (access != O_WRONLY && access != O_RDWR)
        return;
    const int descriptor = ::fcntl(fd, F_GETFD);
    if (descriptor < 0 || ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) != 0)
        return;
    ::fcntl(fd, F_SETFL, status | O_NONBLOCK);
    fd_ = fd;
}

ReadyDescriptor::~ReadyDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

ReadyDescriptor::ReadyDescriptor(ReadyDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReadyDescriptor& ReadyDescriptor::operator=(ReadyDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void ReadyDescriptor::tell() {
    if (fd_ < 0)
        return;
    static constexpr char kLine[] = "ready\n";
    ssize_t written = 0;
    do
        written = ::write(fd_, kLine, sizeof kLine - 1);
    while (written < 0 && errno == EINTR);
    ::close(std::exchange(fd_, -1));
}

}  // namespace odb::vcam_source
