/*
 * Finds which TCP addresses a process listens on. It collects the socket inode numbers that the
 * process's /proc descriptors point to. It then keeps the rows of /proc/net/tcp and /proc/net/tcp6
 * whose state is listening and whose inode is one of those, and turns each row's local address
 * field into text.
 */
#include "vcam/stream/relay_listeners.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/proc_file.h"

namespace odb::vcam {
namespace {

// "0100007F:07C0" of /proc/net/tcp (the address as the kernel holds it,
// printed as a native word) or the 32 digits of /proc/net/tcp6.
std::optional<std::string> socket_address_text(std::string_view field, bool ipv6) {
    auto colon = field.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    // The port is hex: 07C0 gives 1984.
    auto port = platform::parse_proc_number<unsigned>(field.substr(colon + 1), 16);
    std::string_view hex = field.substr(0, colon);
    if (!port || hex.size() != (ipv6 ? 32u : 8u))
        return std::nullopt;
    unsigned char bytes[16];
    // Each group of eight hex digits is one 32-bit word, copied in the machine's byte order, which
    // restores the kernel's byte layout: on a little-endian machine 0100007F becomes the bytes 7F
    // 00 00 01, printed as 127.0.0.1.
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        auto value = platform::parse_proc_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value)
            return std::nullopt;
        std::memcpy(bytes + word * 4, &*value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text))
        return std::nullopt;
    return ipv6 ? fmt::format("[{}]:{}", text, *port) : fmt::format("{}:{}", text, *port);
}

}  // namespace

Result<std::vector<std::string>> listening_addresses_of(pid_t pid) {
    // The socket inodes among its descriptors.
    std::vector<std::string> held;
    std::error_code error;
    std::filesystem::directory_iterator descriptors(fmt::format("/proc/{}/fd", pid), error);
    if (error)
        return fail(fmt::format("Could not read the descriptors of process {}: {}", pid, error.message()));
    for (const auto& entry : descriptors) {
        // A descriptor that has closed meanwhile or cannot be read is skipped.
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.native().starts_with("socket:[") && target.native().ends_with(']'))
            held.push_back(target.native().substr(8, target.native().size() - 9));
    }
    std::vector<std::string> addresses;
    for (bool ipv6 : {false, true}) {
        std::string table;
        // A table that cannot be read is skipped, and the other table is still searched.
        if (platform::read_proc_file(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp", table) != 0)
            continue;
        std::string_view rest(table);
        rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
        while (!rest.empty()) {
            auto line_end = rest.find('\n');
            auto fields = platform::proc_fields(rest.substr(0, line_end));
            rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            constexpr std::string_view kListening = "0A";
            // Rows with fewer than ten fields or another state are ignored; 0A is the kernel's
            // listening state.
            if (fields.size() < 10 || fields[3] != kListening)
                continue;
            if (std::find(held.begin(), held.end(), fields[9]) == held.end())
                continue;
            if (auto address = socket_address_text(fields[1], ipv6))
                addresses.push_back(std::move(*address));
        }
    }
    return addresses;
}

}  // namespace odb::vcam
