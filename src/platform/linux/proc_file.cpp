/*
 * Reads a file whole with plain reads until end of file, and splits such text into fields
 * separated by spaces or newlines. read_proc_file clears text first and returns 0 or the errno of
 * the failing open or read.
 */
#include "platform/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_descriptor.h"

namespace odb::platform {

int read_proc_file(const std::string& path, std::string& text) {
    text.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return errno;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // An interrupted read is retried rather than reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Fields are views into text, which must outlive them; runs of separators collapse, so "1  2\n3"
// gives three fields.
std::vector<std::string_view> proc_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(" \n", start);
        fields.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? text.size() : end;
    }
    return fields;
}

}  // namespace odb::platform
