#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace odb::platform {

// The program's single-instance guard: a Unix socket in $XDG_RUNTIME_DIR.
// The first start listens on it; a later start hands its arguments and
// working folder to the first one and exits.
class SingleInstance {
public:
    using Handler =
        std::function<void(const std::vector<std::string>& arguments, const std::string& working_folder)>;

    enum class Role {
        primary,
        secondary,  // handed over to the running instance
        // Another instance holds the guard but did not take this start
        // (stopped, blocked, out of descriptors): this start must not run.
        held_elsewhere,
    };

    virtual ~SingleInstance() = default;
    // Claims the guard at `socket_path`. When another instance owns it, the
    // arguments and folder are delivered to it and the role is secondary;
    // when it does not answer within `answer_timeout`, held_elsewhere, with
    // the reason in hand_over_failure().
    static Result<std::unique_ptr<SingleInstance>> acquire(
        const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
        const std::string& working_folder, std::chrono::milliseconds answer_timeout = std::chrono::seconds(10));
    // The default socket: $XDG_RUNTIME_DIR/io.orvanta.deskbridge.sock.
    static Result<std::filesystem::path> default_socket_path();

    virtual Role role() const = 0;
    // Why a held_elsewhere start could not hand over; none otherwise.
    virtual std::optional<Error> hand_over_failure() const = 0;
    // Called on the GLib main context for each later start (only same uid).
    virtual void set_handler(Handler handler) = 0;
    // Stops listening and removes the socket (before a restart).
    virtual void release() = 0;
};

}  // namespace odb::platform
