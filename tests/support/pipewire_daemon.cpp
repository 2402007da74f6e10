/*
 * Runs a private pipewire process for tests. The constructor makes a fresh temp folder holding the
 * configuration, a runtime folder for the socket and the daemon's log, then launch starts the
 * daemon and polls the socket until it accepts. remote() derives the socket path from the folder
 * and the core name, so stop and restart keep one path and connected clients' settings stay valid.
 * The destructor stops the process and deletes the folder.
 */
#include "support/pipewire_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file_descriptor.h"

namespace odb::testing {
namespace {

using namespace std::chrono_literals;

// Must equal core.name in kConfig: remote() builds the socket path from it under the runtime
// folder.
constexpr char kCoreName[] = "odb-test-pipewire";

constexpr char kConfig[] = R"(context.properties = {
    core.daemon = true
    core.name = odb-test-pipewire
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-link-factory }
]
)";

bool accepts(const std::filesystem::path& socket_path) {
    // CLOEXEC keeps the probe socket out of child processes, and FileDescriptor closes it after
    // each attempt; strncpy stops one byte short, so the zeroed last byte ends the path.
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

PipeWireDaemon::PipeWireDaemon() {
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-pipewire-XXXXXX").string();
    // On failure folder_ stays empty and started_ false, and the destructor removes nothing.
    if (!::mkdtemp(pattern.data()))
        return;
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "runtime");
    // Only the owner may use the runtime folder that holds the socket.
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(folder_ / "pipewire.conf") << kConfig;
    started_ = launch();
}

PipeWireDaemon::~PipeWireDaemon() {
    process_.stop();
    std::error_code ignored;
    if (!folder_.empty())
        std::filesystem::remove_all(folder_, ignored);
}

bool PipeWireDaemon::launch() {
    const auto runtime = (folder_ / "runtime").string();
    // env drops the session bus address and any PIPEWIRE_REMOTE inherited from the test, and
    // points runtime, home and config folders into the private folder, so the daemon reads nothing
    // of the user's session.
    process_ = ChildProcess({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "PIPEWIRE_REMOTE",
                             "XDG_RUNTIME_DIR=" + runtime, "PIPEWIRE_RUNTIME_DIR=" + runtime,
                             "HOME=" + folder_.string(), "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                             "PIPEWIRE_DEBUG=2", "pipewire", "-c", (folder_ / "pipewire.conf").string()},
                            folder_, folder_ / "daemon.log");
    if (!process_.started())
        return false;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Probes every 20 ms for up to 20 s and stops early when the process exits, so a daemon that
    // fails at start returns false at once.
    while (std::chrono::steady_clock::now() < deadline && process_.running()) {
        if (accepts(remote()))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string PipeWireDaemon::remote() const { return (folder_ / "runtime" / kCoreName).string(); }

std::string PipeWireDaemon::log() const {
    std::ifstream file(folder_ / "daemon.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void PipeWireDaemon::stop() {
    process_.stop();
    started_ = false;
}

bool PipeWireDaemon::restart() {
    // The old daemon is stopped first, so its socket is gone before the new one binds the same
    // path.
    process_.stop();
    started_ = launch();
    return started_;
}

}  // namespace odb::testing
