/*
 * Produces lower-case hex tokens from kernel random bytes, and compares two strings without
 * stopping at the first byte that differs.
 */
#include "platform/linux/secret_token.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.h"

namespace odb::platform {

Result<std::string> random_token(std::size_t byte_count) {
    std::vector<unsigned char> bytes(byte_count);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may fill fewer bytes than asked or be interrupted, so the loop keeps filling
        // from where it stopped.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail("Could not create a random token", call_error("getrandom", errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    std::string token;
    // Each byte becomes two hex digits: 8 bytes give a 16-character token.
    token.reserve(byte_count * 2);
    for (unsigned char byte : bytes)
        token += fmt::format("{:02x}", byte);
    return token;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace odb::platform
