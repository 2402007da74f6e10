#pragma once

// Readiness told through a descriptor the starter hands down (a pipe's
// write end): one line, "ready\n", once the node is listed, then closed.
// The starter may be gone by then; nothing about it can end or hold the
// media source.

#include "core/file_descriptor.h"

namespace odb::vcam_source {

class ReadyDescriptor {
public:
    ReadyDescriptor() = default;
    // Takes `fd` when it is an open descriptor, writable and none of the
    // standard streams; anything else is ignored. Taken, it is marked
    // close-on-exec and non-blocking at once.
    explicit ReadyDescriptor(int fd);

    // Writes the line and closes the descriptor; a failed write (the
    // reader gone: EPIPE) is of no consequence. Once only.
    void tell();

private:
    FileDescriptor fd_;
};

}  // namespace odb::vcam_source
