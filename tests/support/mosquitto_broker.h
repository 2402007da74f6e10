#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/process.h"

namespace odb::testing {

// A real mosquitto broker on a free loopback port, with its configuration
// and log in a private folder; stopped and removed at destruction.
class MosquittoBroker {
public:
    struct Options {
        std::string username;  // with a user, anonymous clients are refused
        std::string password;
    };

    // Starts the broker and waits until it says it runs and accepts
    // connections; check started().
    MosquittoBroker() : MosquittoBroker(Options{}) {}
    explicit MosquittoBroker(const Options& options);
    ~MosquittoBroker();

    bool started() const { return started_; }
    // Stops the broker (clients see the connection drop) and starts it
    // again on the same port; false when it did not come back.
    void stop();
    bool start();
    int port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The broker's own log, for failure messages.
    std::string log() const;

private:
    // How many times the log says the broker runs (once per start).
    std::size_t running_lines() const;

    std::filesystem::path folder_;
    int port_ = 0;
    bool started_ = false;
    std::filesystem::path config_path_;
    ChildProcess process_;
};

}  // namespace odb::testing
