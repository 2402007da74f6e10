#include <fcntl.h>

#include <cerrno>

#include "shell/run.h"

namespace {

// A launcher or service manager may start us with standard input, output or
// error closed: the next file or socket opened would take its number, and
// whatever is written to standard output or error (our lines, GLib's, a
// sanitizer's report) would go into it. /dev/null holds the place instead.
void hold_standard_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor)
        if (::fcntl(descriptor, F_GETFD) < 0 && errno == EBADF)
            (void)::open("/dev/null", O_RDWR);  // the lowest free number: this one
}

}  // namespace

int main(int argc, char** argv) {
    hold_standard_descriptors();
    return odb::shell::run(argc, argv);
}
