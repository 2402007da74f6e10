#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace odb::testing {

// A private PipeWire daemon with the smallest configuration that serves a
// camera (native protocol, client nodes, access, link factory): its own
// runtime folder, no session bus, no session manager. Stopped by its pid
// and removed at destruction.
class PipeWireDaemon {
public:
    PipeWireDaemon();
    ~PipeWireDaemon();
    PipeWireDaemon(const PipeWireDaemon&) = delete;
    PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

    bool started() const { return started_; }
    // The socket's full path: what PIPEWIRE_REMOTE (or a client's
    // remote.name) must hold to reach this daemon from anywhere.
    std::string remote() const;
    const std::filesystem::path& folder() const { return folder_; }
    std::string log() const;

    // SIGTERM (the socket goes away with it).
    void stop();
    // A new daemon on the same socket; false when it does not come up.
    bool restart();

private:
    bool launch();

    std::filesystem::path folder_;
    bool started_ = false;
    ChildProcess process_;
};

}  // namespace odb::testing
