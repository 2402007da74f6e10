// The MQTT client over libmosquitto, driven by our own poll(2) loop: only the
// event loop's owner ever touches the mosquitto handle, so other threads
// queue requests in a bounded queue of ours and wake the owner through an
// eventfd. libmosquitto lacks a connect timeout, a request bound and packet
// limits for MQTT 3.1.1; those are added here.
#include "platform/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/file_descriptor.h"
#include "core/guarded.h"
#include "core/os_error.h"

namespace odb::platform::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keep-alive pings and time-outs are checked at least this often.
constexpr auto kHousekeepingInterval = 500ms;

// The function-local static runs mosquitto_lib_init once per process, even when engines are
// created from several threads; its result is not checked.
void init_library() {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
}

// Counts the bytes of an MQTT variable-length integer, seven bits per byte: 127 needs 1 byte, 128
// needs 2, and 16384 divides to 128 and then 1, giving 3.
std::size_t varint_length(std::size_t value) {
    std::size_t length = 1;
    while (value >= 128) {
        value /= 128;
        ++length;
    }
    return length;
}

// The whole packet: fixed header, remaining-length field and the rest.
std::size_t packet_size(std::size_t remaining) { return 1 + varint_length(remaining) + remaining; }

// The remaining length is the two-byte topic length, the topic, a two-byte packet id for QoS 1 and
// 2 only, and the payload: a 5-byte topic with a 10-byte payload at QoS 1 gives 19, so 1 + 1 + 19
// = 21 bytes.
std::size_t publish_packet_size(std::size_t topic, std::size_t payload, int qos) {
    return packet_size(2 + topic + (qos > 0 ? 2 : 0) + payload);
}

// For MOSQ_ERR_ERRNO the cause is in errno, so the caller passes the value it saved right after
// the failing call; other codes get fixed texts or libmosquitto's own.
std::string error_text(int code, int saved_errno) {
    switch (code) {
    case MOSQ_ERR_ERRNO:
        return os_error_text(saved_errno);
    case MOSQ_ERR_CONN_LOST:
        return "Connection lost";
    case MOSQ_ERR_KEEPALIVE:
        return "No answer from the broker within the keep-alive interval";
    case MOSQ_ERR_NO_CONN:
        return "Not connected";
    default:
        return mosquitto_strerror(code);
    }
}

// Rules for every MQTT string sent: its two-byte length prefix caps it at 65535 bytes, and NULs
// and invalid UTF-8 are refused; `what` only names the string in the message.
Result<void> check_common(const std::string& text, const char* what) {
    if (text.empty())
        return fail(fmt::format("Empty {}", what));
    if (text.find('\0') != std::string::npos)
        return fail(fmt::format("Invalid {} (holds a NUL character)", what));
    if (text.size() > 65535)
        return fail(fmt::format("Invalid {} (longer than 65535 bytes)", what));
    if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS)
        return fail(fmt::format("Invalid {} (not valid UTF-8)", what));
    return {};
}

// One queued operation; for subscribe and unsubscribe, topic holds the filter and payload stays
// empty.
struct Request {
    enum class Kind { publish, subscribe, unsubscribe } kind = Kind::publish;
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

}  // namespace

std::string debug_text(const ConnAck& ack) {
    // A zero code prints as "Success" and any other as its number; the doubled braces print
    // literal braces.
    std::string code = ack.code == 0 ? std::string("Success") : std::to_string(ack.code);
    return fmt::format("ConnAck {{ session_present: {}, code: {} }}", ack.session_present, code);
}

Result<void> check_publish_topic(const std::string& topic) {
    TRY(check_common(topic, "topic"));
    // Wildcards belong in subscription filters, so a publish topic holding either one is refused.
    if (topic.find_first_of("+#") != std::string::npos)
        return fail(fmt::format("Invalid topic '{}' (holds '+' or '#')", topic));
    return {};
}

Result<void> check_filter(const std::string& filter) {
    TRY(check_common(filter, "topic filter"));
    // libmosquitto checks where the wildcards sit: "a/+/b" and "a/#" pass, "a/b+" fails.
    if (mosquitto_sub_topic_check2(filter.data(), filter.size()) != MOSQ_ERR_SUCCESS)
        return fail(fmt::format("Invalid topic filter '{}' ('+' and '#' must fill a whole level)", filter));
    return {};
}

namespace detail {

// The part the handles share: the request queue and the owner's wake-up.
struct Core {
    // Capacity is raised to at least 1, since with 0 a waiting push could end only by close or
    // stop. A failed eventfd leaves wake negative, which create checks.
    Core(std::size_t capacity, std::size_t limit)
        : capacity(std::max<std::size_t>(capacity, 1)), limit(limit), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    Result<void> push(Request request, bool wait_for_room, std::stop_token stop) {
        {
            std::unique_lock lock(mutex);
            // condition_variable_any lets the wait end on the stop token as well as on room or
            // closing.
            if (wait_for_room)
                room.wait(lock, stop, [&] { return closed || requests.size() < capacity; });
            if (closed)
                return fail("The MQTT client is closed");
            // Reached when the wait ended through the stop token with the queue still full.
            // Without wait_for_room the request is queued whatever the queue's size.
            if (wait_for_room && requests.size() >= capacity)
                return fail("Stopped while waiting for room in the MQTT request queue");
            requests.push_back(std::move(request));
        }
        // The owner is woken after the lock is released, so it can take the request at once.
        notify_owner();
        return {};
    }

    // Adding to the eventfd counter makes it readable, which ends the owner's poll; the result is
    // ignored because the descriptor is non-blocking and a refused write leaves a nonzero,
    // readable counter.
    void notify_owner() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
    }

    // Queued requests are dropped and every waiting push is woken, so each returns the closed
    // error.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
            requests.clear();
        }
        room.notify_all();
    }

    const std::size_t capacity;
    const std::size_t limit;  // largest outgoing packet
    FileDescriptor wake;
    std::mutex mutex;
    // Signalled when the owner takes requests out or on close; blocking pushes wait on it.
    std::condition_variable_any room;
    std::deque<Request> requests;
    // Guarded by mutex; once set, every push fails.
    bool closed = false;
};

}  // namespace detail

namespace {

// Validation runs in the caller's thread, so bad input fails at once rather than inside the event
// loop.
Result<Request> make_publish(std::string topic, int qos, bool retain, std::string payload, std::size_t limit) {
    TRY(check_publish_topic(topic));
    if (qos < 0 || qos > 2)
        return fail(fmt::format("Invalid QoS {}", qos));
    auto size = publish_packet_size(topic.size(), payload.size(), qos);
    if (size > limit)
        return fail(fmt::format("Outgoing packet of {} bytes is over the limit of {} bytes", size, limit));
    return Request{Request::Kind::publish, std::move(topic), std::move(payload), qos, retain};
}

// The remaining length is the packet id, the filter's length prefix and the filter, plus one
// options byte for SUBSCRIBE: subscribing to "a/#" gives 2 + 2 + 3 + 1 = 8, a 10-byte packet.
Result<Request> make_subscription(Request::Kind kind, std::string filter, int qos, std::size_t limit) {
    TRY(check_filter(filter));
    if (qos < 0 || qos > 2)
        return fail(fmt::format("Invalid QoS {}", qos));
    auto size = packet_size(2 + 2 + filter.size() + (kind == Request::Kind::subscribe ? 1 : 0));
    if (size > limit)
        return fail(fmt::format("Outgoing packet of {} bytes is over the limit of {} bytes", size, limit));
    return Request{kind, std::move(filter), {}, qos, false};
}

}  // namespace

namespace detail {

// The owner's side: the mosquitto handle, the connection state and the
// events the callbacks produced.
struct Engine {
    // idle means no attempt is under way and the next poll starts one; connecting waits for a
    // CONNACK until connect_deadline; nothing in the engine moves it out of closed.
    enum class State { idle, connecting, connected, closed };

    Options options;
    // Shared with every Client handle, which keeps it alive through shared ownership after the
    // engine is gone.
    std::shared_ptr<detail::Core> core;
    struct mosquitto* mosq = nullptr;
    State state = State::idle;
    Clock::time_point connect_deadline;
    // Filled by the callbacks while libmosquitto reads, and emptied one event at a time by poll.
    std::deque<Event> events;
    std::optional<std::string> refusal;  // a refusing CONNACK's text
    std::set<int> acknowledged_ids;      // our QoS 1/2 messages in flight

    ~Engine() {
        if (mosq)
            mosquitto_destroy(mosq);
    }

    // self is the engine given to mosquitto_new, and bit 0 of flags is the session-present flag. A
    // refusal leaves the state at connecting and stores its text, which failure uses once the read
    // reports MOSQ_ERR_CONN_REFUSED.
    static void on_connect(struct mosquitto*, void* self, int code, int flags) {
        guarded("MQTT connect callback", [&] {
            auto& engine = *static_cast<Engine*>(self);
            if (code == 0) {
                engine.state = State::connected;
                engine.events.push_back(ConnAck{(flags & 1) != 0, 0});
            } else if (code == CONNACK_REFUSED_IDENTIFIER_REJECTED) {
                // Only the client id can mend this: say which one.
                engine.refusal = fmt::format("{} The broker refused the client id {} ({} characters)",
                                             mosquitto_connack_string(code), engine.options.client_id,
                                             engine.options.client_id.size());
            } else {
                engine.refusal = mosquitto_connack_string(code);
            }
        });
    }
    // A closed engine stays closed; otherwise idle lets the next poll start a new attempt.
    static void on_disconnect(struct mosquitto*, void* self, int) {
        guarded("MQTT disconnect callback", [&] {
            auto& engine = *static_cast<Engine*>(self);
            if (engine.state != State::closed)
                engine.state = State::idle;
        });
    }
    static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
        guarded("MQTT message callback", [&] {
            auto& engine = *static_cast<Engine*>(self);
            std::string topic = message->topic ? message->topic : "";
            // A negative payloadlen counts as 0. The size is rebuilt as a publish packet and
            // compared with max_incoming_packet; an oversized message yields a Dropped event with
            // that size, and its payload is never copied.
            auto length = static_cast<std::size_t>(std::max(message->payloadlen, 0));
            auto size = publish_packet_size(topic.size(), length, message->qos);
            if (size > engine.options.max_incoming_packet) {
                engine.events.push_back(Dropped{std::move(topic), size});
                return;
            }
            std::string payload(static_cast<const char*>(message->payload), length);
            engine.events.push_back(Publish{std::move(topic), std::move(payload), message->qos, message->retain});
        });
    }
    static void on_publish(struct mosquitto*, void* self, int id) {
        guarded("MQTT publish callback", [&] {
            auto& engine = *static_cast<Engine*>(self);
            // Ids recorded at hand-over mark QoS 1 and 2 messages, whose completion is reported as
            // PubAck; any other id is reported as Sent. Erasing keeps the set to messages still in
            // flight.
            if (engine.acknowledged_ids.erase(id))
                engine.events.push_back(PubAck{id});
            else
                engine.events.push_back(Sent{id});
        });
    }
    static void on_subscribe(struct mosquitto*, void* self, int id, int, const int*) {
        guarded("MQTT subscribe callback", [&] { static_cast<Engine*>(self)->events.push_back(SubAck{id}); });
    }
    static void on_unsubscribe(struct mosquitto*, void* self, int id) {
        guarded("MQTT unsubscribe callback", [&] { static_cast<Engine*>(self)->events.push_back(UnsubAck{id}); });
    }

    Result<void> configure() {
        init_library();
        // The engine itself is the userdata the callbacks receive; it lives behind a unique_ptr,
        // so its address stays valid when the EventLoop is moved.
        mosq = mosquitto_new(options.client_id.c_str(), options.clean_session, this);
        if (!mosq)
            return fail(fmt::format("Failed to create the MQTT client: {}", os_error_text(errno)));
        // Fixed to 3.1.1, which matches the property-free packet sizes computed in this file.
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq, options.max_inflight);
        mosquitto_connect_with_flags_callback_set(mosq, &Engine::on_connect);
        mosquitto_disconnect_callback_set(mosq, &Engine::on_disconnect);
        mosquitto_message_callback_set(mosq, &Engine::on_message);
        mosquitto_publish_callback_set(mosq, &Engine::on_publish);
        mosquitto_subscribe_callback_set(mosq, &Engine::on_subscribe);
        mosquitto_unsubscribe_callback_set(mosq, &Engine::on_unsubscribe);
        if (options.credentials) {
            int code = mosquitto_username_pw_set(mosq, options.credentials->username.c_str(),
                                                 options.credentials->password.c_str());
            if (code != MOSQ_ERR_SUCCESS)
                return fail(fmt::format("Invalid MQTT credentials: {}", error_text(code, errno)));
        }
        if (options.last_will) {
            const auto& will = *options.last_will;
            // The will topic gets the same checks as a publish topic before libmosquitto stores
            // it.
            TRY(check_publish_topic(will.topic));
            int code = mosquitto_will_set(mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                          will.payload.data(), will.qos, will.retain);
            if (code != MOSQ_ERR_SUCCESS)
                return fail(fmt::format("Invalid MQTT last will: {}", error_text(code, errno)));
        }
        return {};
    }

    // Closes a socket libmosquitto still holds, through its own read path,
    // so its state and callbacks follow.
    void drop_socket() {
        // A negative socket means libmosquitto holds none, so there is nothing to close. The
        // shutdown makes the read below reach end of stream, which libmosquitto handles as a lost
        // connection.
        int socket = mosquitto_socket(mosq);
        if (socket < 0)
            return;
        ::shutdown(socket, SHUT_RDWR);
        mosquitto_loop_read(mosq, 1);
    }

    // Ends the current attempt or connection after a failure `code`.
    Error failure(int code, int saved_errno) {
        // A refused CONNACK's stored text is preferred; with MOSQ_ERR_EAI the saved value goes to
        // gai_strerror as a lookup code. refusal is reset so it cannot name a later failure, and
        // idle lets the next poll retry.
        std::string text = code == MOSQ_ERR_CONN_REFUSED && refusal ? *refusal : error_text(code, saved_errno);
        if (code == MOSQ_ERR_EAI)
            text = fmt::format("Failed to look up {}: {}", options.host, ::gai_strerror(saved_errno));
        refusal.reset();
        drop_socket();
        if (state != State::closed)
            state = State::idle;
        return Error(text);
    }

    Result<void> start_attempt() {
        // errno is cleared so a failure reports a value set by this call and not a stale one.
        errno = 0;
        int code = mosquitto_connect_async(mosq, options.host.c_str(), options.port,
                                           static_cast<int>(options.keep_alive.count()));
        if (code != MOSQ_ERR_SUCCESS)
            return std::unexpected(failure(code, errno));
        state = State::connecting;
        // The deadline runs from the start of the attempt; step ends the attempt if it passes
        // without a CONNACK.
        connect_deadline = Clock::now() + options.connect_timeout;
        return {};
    }

    // Hands the queued requests to libmosquitto while the link is up.
    void hand_over_requests() {
        // Records that a request left the queue, so blocked pushes are woken once, after the loop.
        bool made_room = false;
        // Nothing is handed over while not connected; requests wait in the queue for the next
        // connection.
        while (state == State::connected) {
            Request request;
            {
                // The lock is held only to take the request, not across the libmosquitto calls.
                std::lock_guard lock(core->mutex);
                if (core->requests.empty())
                    break;
                request = std::move(core->requests.front());
                core->requests.pop_front();
                made_room = true;
            }
            int id = 0;
            int code = MOSQ_ERR_SUCCESS;
            switch (request.kind) {
            case Request::Kind::publish:
                code = mosquitto_publish(mosq, &id, request.topic.c_str(), static_cast<int>(request.payload.size()),
                                         request.payload.data(), request.qos, request.retain);
                // QoS 0 publishes are not recorded, so on_publish reports them as Sent.
                if (code == MOSQ_ERR_SUCCESS && request.qos > 0)
                    acknowledged_ids.insert(id);
                break;
            case Request::Kind::subscribe:
                code = mosquitto_subscribe(mosq, &id, request.topic.c_str(), request.qos);
                break;
            case Request::Kind::unsubscribe:
                code = mosquitto_unsubscribe(mosq, &id, request.topic.c_str());
                break;
            }
            if (code == MOSQ_ERR_NO_CONN) {
                // The link went down under us: keep the request for the next connection.
                std::lock_guard lock(core->mutex);
                // Putting it back at the front keeps it ahead of requests queued after it, so
                // their order holds across reconnects.
                core->requests.push_front(std::move(request));
                break;
            }
        }
        if (made_room)
            core->room.notify_all();
    }

    // One wait on the socket and the wake-up; an error ends the connection.
    Result<void> step(Clock::time_point until, const std::stop_token& stop) {
        auto now = Clock::now();
        // Example: with until 2 s away and a connect deadline 120 ms away, the wait is 120 ms; a
        // passed deadline clamps it to zero.
        auto wait = std::min<Clock::duration>(until - now, kHousekeepingInterval);
        if (state == State::connecting)
            wait = std::min<Clock::duration>(wait, connect_deadline - now);
        wait = std::max<Clock::duration>(wait, Clock::duration::zero());
        int socket = mosquitto_socket(mosq);
        // The wake-up descriptor comes first so it can be polled alone when there is no socket.
        pollfd fds[2] = {{core->wake.get(), POLLIN, 0}, {socket, POLLIN, 0}};
        // A non-blocking connect finishes by becoming writable, so POLLOUT is wanted while
        // connecting; once connected, only while libmosquitto has output queued.
        if (socket >= 0 && (state == State::connecting || mosquitto_want_write(mosq)))
            fds[1].events |= POLLOUT;
        // With a stop requested the poll is skipped, its revents stay zero, and only the checks
        // below run.
        if (!stop.stop_requested()) {
            // Rounding up turns a 0.3 ms wait into 1 ms instead of a zero timeout that would
            // return at once and spin.
            auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            if (::poll(fds, socket >= 0 ? 2 : 1, static_cast<int>(milliseconds)) < 0 && errno != EINTR)
                return std::unexpected(failure(MOSQ_ERR_ERRNO, errno));
        }
        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd counter so the next poll blocks again.
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(core->wake.get(), &count, sizeof count);
        }
        if (socket >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            errno = 0;
            int code = mosquitto_loop_read(mosq, 1);
            if (code != MOSQ_ERR_SUCCESS)
                return std::unexpected(failure(code, errno));
        }
        // The socket is looked up again because the read above may have closed it.
        if (mosquitto_socket(mosq) >= 0 && (fds[1].revents & POLLOUT)) {
            errno = 0;
            int code = mosquitto_loop_write(mosq, 1);
            if (code != MOSQ_ERR_SUCCESS)
                return std::unexpected(failure(code, errno));
        }
        if (state == State::connected) {
            errno = 0;
            // Keep-alive pings and their time-out are handled here, which is why a wait never
            // exceeds kHousekeepingInterval.
            int code = mosquitto_loop_misc(mosq);
            if (code != MOSQ_ERR_SUCCESS)
                return std::unexpected(failure(code, errno));
        }
        // Checked after the read, so a CONNACK arriving at the last moment still counts.
        if (state == State::connecting && Clock::now() >= connect_deadline) {
            drop_socket();
            state = State::idle;
            auto seconds = std::chrono::duration<double>(options.connect_timeout).count();
            return fail(fmt::format("No answer from the broker within {} s", seconds));
        }
        return {};
    }

    std::optional<Result<Event>> poll(Clock::time_point until, const std::stop_token& stop) {
        // The stop callback writes the eventfd, so a poll blocked in step wakes as soon as stop is
        // requested.
        std::stop_callback wake_on_stop(stop, [this] { core->notify_owner(); });
        for (;;) {
            // Events a failing read produced come before its error.
            if (!events.empty()) {
                Event event = std::move(events.front());
                events.pop_front();
                return Result<Event>(std::move(event));
            }
            if (pending_error) {
                Error error = std::move(*pending_error);
                pending_error.reset();
                return Result<Event>(std::unexpected(std::move(error)));
            }
            if (state == State::closed)
                return Result<Event>(fail("The MQTT client is closed"));
            if (stop.stop_requested())
                return std::nullopt;
            // A failed start is returned at once, for example a host lookup failure; the state
            // stays idle, so the next poll tries again.
            if (state == State::idle) {
                if (auto started = start_attempt(); !started)
                    return Result<Event>(std::unexpected(started.error()));
            }
            // Requests go out before the wait, so those queued while connected leave in this same
            // step.
            hand_over_requests();
            if (auto stepped = step(until, stop); !stepped) {
                // The error is held rather than returned so the events the failed step produced
                // are delivered first; the state is already idle, so a later poll reconnects.
                pending_error = stepped.error();
                continue;
            }
            // Events from this step are returned on the next pass; running out of time ends the
            // call only when none are pending.
            if (events.empty() && Clock::now() >= until)
                return std::nullopt;
        }
    }

    // In order: queued requests are handed over and flushed, the broker's pending input is read,
    // then DISCONNECT is sent, all within timeout; the engine closes whether or not each step
    // finished.
    void disconnect(std::chrono::milliseconds timeout) {
        auto until = Clock::now() + timeout;
        if (state == State::connected) {
            hand_over_requests();
            while (state == State::connected && mosquitto_want_write(mosq) && Clock::now() < until) {
                // With an empty stop token, the flush ends on completed writes, a lost link or
                // timeout.
                if (!step(until, {}))
                    break;
            }
            // What the broker is still sending (retained messages of a
            // subscription just made) is read first: a socket closed with
            // unread data is reset, and the reset can lose our DISCONNECT.
            constexpr std::chrono::milliseconds kQuiet{50};
            // Each step that yields events restarts the 50 ms quiet window, never past until;
            // events read here are discarded by the close below.
            for (auto quiet = std::min(Clock::now() + kQuiet, until);
                 state == State::connected && Clock::now() < quiet;) {
                auto before = events.size();
                if (!step(quiet, {}))
                    break;
                if (events.size() != before)
                    quiet = std::min(Clock::now() + kQuiet, until);
            }
            if (state == State::connected) {
                mosquitto_disconnect(mosq);
                // The DISCONNECT goes out at once unless the socket is busy.
                while (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq) && Clock::now() < until)
                    if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS)
                        break;
            }
        }
        // Runs when not connected too, so a disconnect before any connection still closes the
        // client.
        close();
    }

    void close() {
        state = State::closed;
        core->close();
        // Clearing events and pending_error makes every later poll report the closed error.
        events.clear();
        pending_error.reset();
    }

    // A step's failure, held by poll until the events produced before it have been returned.
    std::optional<Error> pending_error;
};

}  // namespace detail

// The client id, credentials and last will are applied here, so their errors come from create and
// not from the first poll; on failure the engine and its handle are destroyed.
Result<std::pair<Client, EventLoop>> EventLoop::create(const Options& options) {
    auto engine = std::make_unique<detail::Engine>();
    engine->options = options;
    engine->core = std::make_shared<detail::Core>(options.request_capacity, options.max_outgoing_packet);
    // Checked here because Core's constructor cannot report the eventfd failure.
    if (engine->core->wake.get() < 0)
        return fail(fmt::format("Failed to create the MQTT client: {}", os_error_text(errno)));
    TRY(engine->configure());
    Client client(engine->core);
    return std::pair<Client, EventLoop>(std::move(client), EventLoop(std::move(engine)));
}

EventLoop::EventLoop(std::unique_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;

// A moved-from loop holds no engine. Closing makes blocked and later pushes from Client handles
// fail.
EventLoop::~EventLoop() {
    if (engine_)
        engine_->close();
}

// Every handle shares the same queue; a handle keeps it alive after the loop is gone, and its
// pushes then fail with the closed error.
Client EventLoop::client() const { return Client(engine_->core); }

// Retries whenever the engine returns nothing, so it returns only an event or an error.
Result<Event> EventLoop::poll() {
    for (;;) {
        if (auto event = engine_->poll(Clock::time_point::max(), {}))
            return std::move(*event);
    }
}

// Empty when the time passes with no event or error.
std::optional<Result<Event>> EventLoop::poll_for(std::chrono::milliseconds timeout) {
    return engine_->poll(Clock::now() + timeout, {});
}

// Empty only once stop is requested; otherwise the loop retries.
std::optional<Result<Event>> EventLoop::poll_until(std::stop_token stop) {
    for (;;) {
        if (auto event = engine_->poll(Clock::time_point::max(), stop))
            return event;
        if (stop.stop_requested())
            return std::nullopt;
    }
}

Result<void> EventLoop::publish(std::string topic, int qos, bool retain, std::string payload) {
    auto request = TRY(make_publish(std::move(topic), qos, retain, std::move(payload), engine_->core->limit));
    // The owner does not wait for room: it is the thread that drains the queue, so such a wait
    // could not end by draining.
    return engine_->core->push(std::move(request), false, {});
}

Result<void> EventLoop::subscribe(std::string filter, int qos) {
    auto request = TRY(make_subscription(Request::Kind::subscribe, std::move(filter), qos, engine_->core->limit));
    return engine_->core->push(std::move(request), false, {});
}

Result<void> EventLoop::unsubscribe(std::string filter) {
    auto request = TRY(make_subscription(Request::Kind::unsubscribe, std::move(filter), 0, engine_->core->limit));
    return engine_->core->push(std::move(request), false, {});
}

bool EventLoop::connected() const { return engine_->state == detail::Engine::State::connected; }

void EventLoop::disconnect(std::chrono::milliseconds timeout) { engine_->disconnect(timeout); }

Result<void> Client::publish(std::string topic, int qos, bool retain, std::string payload, std::stop_token stop) const {
    auto request = TRY(make_publish(std::move(topic), qos, retain, std::move(payload), core_->limit));
    // Called from other threads; blocks until there is room, the client closes or stop is
    // requested.
    return core_->push(std::move(request), true, std::move(stop));
}

Result<void> Client::subscribe(std::string filter, int qos, std::stop_token stop) const {
    auto request = TRY(make_subscription(Request::Kind::subscribe, std::move(filter), qos, core_->limit));
    return core_->push(std::move(request), true, std::move(stop));
}

Result<void> Client::unsubscribe(std::string filter, std::stop_token stop) const {
    auto request = TRY(make_subscription(Request::Kind::unsubscribe, std::move(filter), 0, core_->limit));
    return core_->push(std::move(request), true, std::move(stop));
}

}  // namespace odb::platform::mqtt
