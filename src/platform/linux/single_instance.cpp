/*
 * Decides whether this start runs as the only instance of the user or hands itself to one already
 * running, through a Unix socket. acquire serialises starts with a lock on a file beside the
 * socket, then tries to connect: on success it sends the arguments and working folder as JSON and
 * waits for any answer (secondary); on a refused connection it removes the stale socket, and on a
 * missing one it goes straight on, listening in either case (primary). The primary accepts
 * connections on the GLib main loop, checks each peer's user, reads until end of stream, answers
 * "ok\n" to a valid message and passes it to the handler, queuing it while no handler is set. One
 * mutex guards the handler, the queue, the listener and the connection map.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/file_descriptor.h"
#include "core/guarded.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/version.h"
#include "platform/folders.h"

namespace odb::platform {
namespace {

constexpr std::string_view kLogTarget = "single_instance";
// What a later start may send; far more than any command line.
constexpr std::size_t kMaxMessageBytes = 1 << 20;

// The failed call `call` (errno as it stands) as the cause of a text of ours.
template <class... Args>
Error system_error(std::string_view call, fmt::format_string<Args...> what, Args&&... args) {
    // errno is copied before formatting runs, since any later call may overwrite it.
    const int error = errno;
    return Error(fmt::format(what, std::forward<Args>(args)...), call_error(call, error));
}

// Missing folders are made private: the socket is reachable only by us.
Result<void> make_private_folders(const std::filesystem::path& folder) {
    // The path is built one component at a time. An existing folder (EEXIST) is accepted with its
    // mode as it is; only folders made here get 0700.
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(system_error("mkdir", "Could not create {}", current.string()));
    }
    return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must also hold the terminating NUL, so on Linux, where it is 108 bytes, 107
    // characters is the longest path accepted.
    if (text.size() >= sizeof(address.sun_path))
        return fail(fmt::format("The socket path {} is too long", text));
    // Copies size + 1 bytes so the NUL comes along.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

Result<uid_t> peer_uid(int fd) {
    ucred credentials{};
    // SO_PEERCRED gives the credentials the peer had when the connection was made.
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(system_error("getsockopt", "Could not read the peer's credentials"));
    return credentials.uid;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE;
        // partial sends are resumed from where they stopped.
        ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error("send", "Could not write to the running instance"));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Hands this start to the instance listening on `fd` and waits for its answer.
Result<void> hand_over(int fd, const std::vector<std::string>& arguments, const std::string& working_folder,
                       std::chrono::milliseconds answer_timeout) {
    // Our words go only to a process of our own user.
    if (TRY(peer_uid(fd)) != ::getuid())
        return fail("The single-instance socket belongs to another user");
    // For example 2500 ms becomes 2,500,000 µs, split into 2 seconds and 500,000 µs.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(answer_timeout).count();
    timeval timeout{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    nlohmann::json message = {{"arguments", arguments}, {"workingFolder", working_folder}};
    // With error_handler_t::replace, invalid UTF-8 in an argument is replaced rather than making
    // dump throw.
    TRY(write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    ::shutdown(fd, SHUT_WR);
    // Any non-empty reply counts as acceptance. A timeout (SO_RCVTIMEO) or a close without a reply
    // yields got <= 0, and that is reported as no answer.
    char answer[8] = {};
    ssize_t got;
    do
        got = ::recv(fd, answer, sizeof(answer), 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return fail("The running instance did not answer");
    return {};
}

// Holds this start's role; only a primary has a listener, connections and a handler to feed. Every
// GLib watch it adds carries a raw pointer to it or to one of its connections, so release must run
// before it is destroyed.
class UnixSingleInstance final : public SingleInstance {
public:
    // failure is set only for held_elsewhere, carrying the reason the hand-over did not go
    // through.
    explicit UnixSingleInstance(Role role, std::optional<Error> failure = std::nullopt)
        : role_(role), failure_(std::move(failure)) {}
    ~UnixSingleInstance() override { release(); }

    Role role() const override { return role_; }
    std::optional<Error> hand_over_failure() const override { return failure_; }

    // Queued messages are swapped out under the lock and delivered after it is dropped, because
    // deliver takes mutex_ itself and std::mutex is not recursive.
    void set_handler(Handler handler) override {
        std::vector<std::pair<std::vector<std::string>, std::string>> earlier;
        {
            std::lock_guard lock(mutex_);
            handler_ = std::move(handler);
            earlier.swap(undelivered_);
        }
        for (const auto& [arguments, folder] : earlier)
            deliver(arguments, folder);
    }

    // Can run more than once: a second call finds no watches, no connections and no listener.
    // Clearing the map destroys each Connection and closes its socket.
    void release() override {
        std::lock_guard lock(mutex_);
        for (auto& [fd, connection] : connections_)
            if (connection->source)
                g_source_remove(connection->source);
        connections_.clear();
        if (listen_source_)
            g_source_remove(listen_source_);
        listen_source_ = 0;
        if (listen_fd_) {
            listen_fd_.reset();
            // Only our own socket: a later primary may have replaced it.
            struct stat now {};
            // Device and inode recorded in listen identify our socket file. A different file at
            // the path is left in place.
            if (::lstat(socket_path_.c_str(), &now) == 0 && now.st_dev == socket_device_ &&
                now.st_ino == socket_inode_)
                ::unlink(socket_path_.c_str());
        }
    }

    // The listener is non-blocking, so accept_connections can loop until accept4 has nothing left
    // to return.
    Result<void> listen(const std::filesystem::path& path) {
        auto address = TRY(socket_address(path));
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return std::unexpected(system_error("socket", "Could not create the single-instance socket"));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return std::unexpected(system_error("bind", "Could not bind {}", path.string()));
        ::chmod(path.c_str(), 0600);
        // 16 is the backlog. When it is full, a later start's non-blocking connect fails with
        // EAGAIN.
        if (::listen(fd.get(), 16) != 0)
            return std::unexpected(system_error("listen", "Could not listen on {}", path.string()));
        struct stat info {};
        // Records the file's identity so release can tell it from a socket a later primary put at
        // the same path.
        if (::lstat(path.c_str(), &info) == 0) {
            socket_device_ = info.st_dev;
            socket_inode_ = info.st_ino;
        }
        socket_path_ = path;
        listen_fd_ = std::move(fd);
        // The watch receives this as its data pointer; release removes it before the object goes
        // away.
        listen_source_ = g_unix_fd_add(listen_fd_.get(), G_IO_IN, &UnixSingleInstance::on_connection, this);
        return {};
    }

private:
    // Owned by connections_ under its descriptor number. owner is needed because the GLib callback
    // receives only the Connection pointer.
    struct Connection {
        UnixSingleInstance* owner = nullptr;
        FileDescriptor fd;
        std::string received;
        guint source = 0;
    };

    static gboolean on_connection(gint fd, GIOCondition condition, gpointer data) {
        // The fallback given here is G_SOURCE_CONTINUE, which keeps the listening watch;
        // on_readable gives G_SOURCE_REMOVE for a connection's watch.
        return guarded_value<gboolean>("instance connection", G_SOURCE_CONTINUE,
                                       [&] { return accept_connections(fd, condition, data); });
    }
    static gboolean accept_connections(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<UnixSingleInstance*>(data);
        std::lock_guard lock(self->mutex_);
        while (true) {
            // Runs until accept4 fails; with a non-blocking listener an empty queue ends the loop
            // with EAGAIN.
            FileDescriptor client(::accept4(self->listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client)
                break;
            auto uid = peer_uid(client.get());
            if (!uid || *uid != ::getuid()) {
                log::warn(kLogTarget, "Ignored a start by another user");
                // client goes out of scope on continue and its socket closes unanswered.
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->owner = self;
            int fd = client.get();
            connection->fd = std::move(client);
            // HUP and ERR are watched too, so a peer that closes still wakes read_message, which
            // then sees 0 or an error from recv.
            connection->source = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                               &UnixSingleInstance::on_readable, connection.get());
            self->connections_.emplace(fd, std::move(connection));
        }
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_readable(gint fd, GIOCondition condition, gpointer data) {
        // The connection may be gone when the body failed; never watched again.
        return guarded_value<gboolean>("instance message", G_SOURCE_REMOVE,
                                       [&] { return read_message(fd, condition, data); });
    }
    // The size check follows the append, so received can pass 1 MiB (1,048,576 bytes) by up to one
    // 4096-byte read before the connection is dropped.
    static gboolean read_message(gint fd, GIOCondition, gpointer data) {
        auto* connection = static_cast<Connection*>(data);
        UnixSingleInstance* self = connection->owner;
        std::unique_lock lock(self->mutex_);
        char buffer[4096];
        while (true) {
            ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got > 0) {
                connection->received.append(buffer, static_cast<std::size_t>(got));
                if (connection->received.size() <= kMaxMessageBytes)
                    continue;
                log::warn(kLogTarget, "Ignored an oversized message from a later start");
            } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                return G_SOURCE_CONTINUE;
            } else if (got == 0) {
                // End of stream: the later start shuts its writing side down after the whole
                // message, so received is complete.
                self->answer_and_deliver(*connection, lock);
                return G_SOURCE_REMOVE;
            }
            // Read error or oversized: drop the connection.
            connection->source = 0;
            // erase destroys connection; nothing may use it afterwards. The watch goes with the
            // G_SOURCE_REMOVE return.
            self->connections_.erase(fd);
            return G_SOURCE_REMOVE;
        }
    }

    void answer_and_deliver(Connection& connection, std::unique_lock<std::mutex>& lock) {
        // received and the descriptor are taken out first, because erasing the connection destroys
        // both.
        std::string received = std::move(connection.received);
        int fd = connection.fd.get();
        // Parsing without exceptions yields a discarded value on bad JSON, which is_object
        // rejects.
        auto message = nlohmann::json::parse(received, nullptr, false);
        bool valid = message.is_object() && message.contains("arguments") && message["arguments"].is_array() &&
                     message.contains("workingFolder") && message["workingFolder"].is_string();
        std::vector<std::string> arguments;
        if (valid)
            for (const auto& argument : message["arguments"]) {
                if (!argument.is_string()) {
                    valid = false;
                    break;
                }
                arguments.push_back(argument.get<std::string>());
            }
        // Only a valid message is answered. An invalid one is just closed, so its sender's
        // hand_over reports that the instance did not answer.
        if (valid)
            (void)write_all(fd, "ok\n");
        connection.source = 0;
        // Closing the socket ends the stream the later start reads its answer from.
        connections_.erase(fd);
        if (!valid) {
            log::warn(kLogTarget, "Ignored a malformed message from a later start");
            return;
        }
        std::string folder = message["workingFolder"].get<std::string>();
        // No handler yet: set_handler delivers the queued message later.
        if (!handler_) {
            undelivered_.emplace_back(std::move(arguments), std::move(folder));
            return;
        }
        // deliver takes mutex_ itself, and the handler must run without it held.
        lock.unlock();
        deliver(arguments, folder);
    }

    // The handler is copied under the lock and called outside it, so it may call set_handler or
    // release without deadlocking.
    void deliver(const std::vector<std::string>& arguments, const std::string& folder) {
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler)
            handler(arguments, folder);
    }

    Role role_;
    std::optional<Error> failure_;
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::pair<std::vector<std::string>, std::string>> undelivered_;
    FileDescriptor listen_fd_;
    guint listen_source_ = 0;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::filesystem::path socket_path_;
    dev_t socket_device_ = 0;
    ino_t socket_inode_ = 0;
};

}  // namespace

Result<std::filesystem::path> SingleInstance::default_socket_path() {
    // The socket is kAppIdentifier plus ".sock" inside runtime_dir().
    return TRY(runtime_dir()) / (std::string(kAppIdentifier) + ".sock");
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                                const std::vector<std::string>& arguments,
                                                                const std::string& working_folder,
                                                                std::chrono::milliseconds answer_timeout) {
    // Missing parent folders are made with mode 0700.
    if (socket_path.has_parent_path())
        TRY(make_private_folders(socket_path.parent_path()));
    auto address = TRY(socket_address(socket_path));

    // One start at a time decides who listens, so two starts at once never
    // both take over a stale socket.
    std::filesystem::path lock_path = socket_path.native() + ".lock";
    // The lock file is held until this function returns; only a successful connect releases it
    // early.
    FileDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock)
        return std::unexpected(system_error("open", "Could not open {}", lock_path.string()));
    // flock blocks while another start is deciding; EINTR retries.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return std::unexpected(system_error("flock", "Could not lock {}", lock_path.string()));

    // Non-blocking: a connect to an instance whose queue is full (it has
    // stopped accepting) would otherwise wait for good.
    FileDescriptor client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!client)
        return std::unexpected(system_error("socket", "Could not create a socket"));
    auto held_elsewhere = [](Error why) {
        return std::make_unique<UnixSingleInstance>(SingleInstance::Role::held_elsewhere, std::move(why));
    };
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // The running instance is known, so other starts need not wait through this start's
        // hand-over and its answer_timeout.
        lock.reset();
        ::fcntl(client.get(), F_SETFL, ::fcntl(client.get(), F_GETFL) & ~O_NONBLOCK);
        if (auto handed = hand_over(client.get(), arguments, working_folder, answer_timeout); !handed)
            return held_elsewhere(std::move(handed).error());
        log::info(kLogTarget, "Another instance is running; handed this start over to it");
        return std::make_unique<UnixSingleInstance>(SingleInstance::Role::secondary);
    }
    // On a Unix socket a non-blocking connect fails with EAGAIN when the listener's backlog is
    // full.
    if (errno == EAGAIN)
        return held_elsewhere(Error("The running instance did not answer"));
    if (errno == ECONNREFUSED) {
        // Its owner is gone: take the name over.
        struct stat info {};
        // Only a socket is removed. The unlink result is ignored, since bind reports a name that
        // is still taken.
        if (::lstat(socket_path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
            return fail(fmt::format("{} exists and is not a socket", socket_path.string()));
        ::unlink(socket_path.c_str());
    } else if (errno != ENOENT) {
        return std::unexpected(system_error("connect", "Could not connect to {}", socket_path.string()));
    }
    auto primary = std::make_unique<UnixSingleInstance>(SingleInstance::Role::primary);
    // listen runs while the lock file is still held, so a start waiting on flock connects only
    // after this socket is listening.
    TRY(primary->listen(socket_path));
    return primary;
}

}  // namespace odb::platform
