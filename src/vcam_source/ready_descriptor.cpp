/*
 * Adopts a readiness descriptor only after it passes its checks, then writes a single line on it
 * and closes it.
 */
#include "vcam_source/ready_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace odb::vcam_source {

ReadyDescriptor::ReadyDescriptor(int fd) {
    // Negative values and the standard streams 0 to 2 are refused.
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
    fd_.reset(fd);
}

void ReadyDescriptor::tell() {
    if (!fd_)
        return;
    static constexpr char kLine[] = "ready\n";
    ssize_t written = 0;
    do
        written = ::write(fd_.get(), kLine, sizeof kLine - 1);
    while (written < 0 && errno == EINTR);
    // Closed whether or not the write succeeded, so any later call returns at once.
    fd_.reset();
}

}  // namespace odb::vcam_source
