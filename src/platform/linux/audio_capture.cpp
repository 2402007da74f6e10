// Audio devices and capture through PulseAudio's asynchronous API (which
// PipeWire's pulse server also serves), each connection on a threaded main
// loop of its own.
#include "platform/audio_capture.h"

#include <chrono>
#include <optional>
#include <utility>

#include <pulse/pulseaudio.h>

#include "core/guarded.h"

namespace odb::platform::audio {
namespace {

constexpr char kClientName[] = "Orvanta Desk Bridge";
// A local server answers in milliseconds; a hung one must not hold a caller.
constexpr auto kServerDeadline = std::chrono::seconds(5);
// Small fragments, so that levels follow the sound instead of arriving in
// bursts of the server's default latency (up to two seconds).
constexpr pa_usec_t kFragmentUsec = 20 * 1000;

// A server that does not answer in time is told apart from one that refuses.
Error pulse_error(int code) {
    return Error(code == PA_ERR_TIMEOUT ? ErrorKind::no_answer : ErrorKind::unspecified, pa_strerror(code));
}
// Reads the last error the context recorded.
Error pulse_error(pa_context* context) { return pulse_error(pa_context_errno(context)); }

// Both byte orders map to one format, because to_pulse always asks for native order. Packed 24-bit
// and 24-in-32 both become i24. Any other server format gives nullopt, which default_input_config
// reports as not supported.
std::optional<SampleFormat> from_pulse(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::u8;
    case PA_SAMPLE_ALAW: return SampleFormat::alaw;
    case PA_SAMPLE_ULAW: return SampleFormat::ulaw;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::i16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::i32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::i24;
    default: return std::nullopt;
    }
}

// The server converts the byte order; the callbacks always see native order.
std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
    // u16 has no server format, so build fails for it with PA_ERR_NOTSUPPORTED. i24 maps to packed
    // 24-bit native order.
    switch (format) {
    case SampleFormat::u8: return PA_SAMPLE_U8;
    case SampleFormat::alaw: return PA_SAMPLE_ALAW;
    case SampleFormat::ulaw: return PA_SAMPLE_ULAW;
    case SampleFormat::i16: return PA_SAMPLE_S16NE;
    case SampleFormat::f32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::i32: return PA_SAMPLE_S32NE;
    case SampleFormat::i24: return PA_SAMPLE_S24NE;
    case SampleFormat::u16: return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

// One server connection on its own threaded main loop. Every member call
// but the constructor and destructor is made with the loop locked.
class Connection {
public:
    // Creates the loop, the context and the state callback, connects, starts the loop thread, and
    // then waits with the lock held until the context is ready or has failed. An early return
    // destroys the partly built object through the unique_ptr. running_ is set only after the
    // thread starts, so the destructor knows whether there is a loop to stop.
    static Result<std::unique_ptr<Connection>> open() {
        std::unique_ptr<Connection> connection(new Connection());
        connection->loop_ = pa_threaded_mainloop_new();
        if (!connection->loop_)
            return fail(pa_strerror(PA_ERR_INTERNAL));
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), kClientName);
        if (!connection->context_)
            return fail(pa_strerror(PA_ERR_INTERNAL));
        pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
        // PA_CONTEXT_NOAUTOSPAWN keeps the library from starting a server when none is running, so
        // connecting fails instead.
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(pulse_error(connection->context_));
        if (pa_threaded_mainloop_start(connection->loop_) < 0)
            return fail(pa_strerror(PA_ERR_INTERNAL));
        connection->running_ = true;
        Locked locked(*connection);
        bool settled = connection->wait_until([&] {
            auto state = pa_context_get_state(connection->context_);
            // Stops on ready or on any terminal state; the check below tells the two apart.
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (!settled)
            return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
        if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY)
            return std::unexpected(pulse_error(connection->context_));
        return connection;
    }

    // Stops the loop first: no callback runs once it is gone, so what the
    // callbacks use can be released after it.
    ~Connection() {
        // The state callback is cleared first, under the lock while the loop thread runs, so
        // on_state is no longer called with this object.
        if (context_) {
            if (running_) {
                Locked locked(*this);
                pa_context_set_state_callback(context_, nullptr, nullptr);
            } else {
                pa_context_set_state_callback(context_, nullptr, nullptr);
            }
        }
        // pa_threaded_mainloop_stop requires the lock to be released, and the Locked above has
        // already gone out of scope.
        if (running_)
            pa_threaded_mainloop_stop(loop_);
        // The stream's callbacks are cleared before it is disconnected and its reference dropped,
        // so the stream keeps no pointer to the Impl.
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Holds the loop lock for its scope. Every member call other than construction and destruction
    // must happen inside one.
    struct Locked {
        explicit Locked(Connection& connection) : loop(connection.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Locked() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }
    // The one stream a connection may own, released with the connection.
    void own_stream(pa_stream* stream) { stream_ = stream; }
    pa_stream* stream() const { return stream_; }

    // Waits (the loop locked) until `done` holds or the server deadline has
    // passed; false on the deadline.
    template <class Done>
    bool wait_until(Done done) {
        // Checking first avoids creating a timer when nothing needs to wait.
        if (done())
            return true;
        // The deadline lives in this stack frame. The timer is freed before the function returns,
        // so its callback, which runs on the loop thread, never sees a dead frame.
        struct Deadline {
            bool expired = false;
            pa_threaded_mainloop* loop;
        } deadline{false, loop_};
        auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kServerDeadline).count();
        // The timer fires five seconds (5,000,000 µs) after now on the real-time clock.
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* target) {
                auto* deadline = static_cast<Deadline*>(target);
                deadline->expired = true;
                pa_threaded_mainloop_signal(deadline->loop, 0);
            },
            &deadline);
        // pa_threaded_mainloop_wait releases the lock while it sleeps and takes it back on waking.
        // Every signal from a state change, an operation or the timer leads to a fresh check, and
        // spurious wakeups just loop again.
        while (!done() && !deadline.expired)
            pa_threaded_mainloop_wait(loop_);
        if (timer)
            pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        // Re-checks done() instead of trusting expired, so a result that arrived together with the
        // deadline still counts.
        return done();
    }

    // Waits for an operation to complete; cancels it on the deadline, after
    // which its callback is never called.
    bool wait_for(pa_operation* operation) {
        // Callers check for a null operation themselves, so false here means the deadline passed.
        if (!operation)
            return false;
        bool done = wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done)
            pa_operation_cancel(operation);
        // The caller's reference is dropped whether the operation finished or was cancelled.
        pa_operation_unref(operation);
        return done;
    }

private:
    Connection() = default;

    // Wakes any wait_until blocked on this connection so that it re-checks the context state.
    static void on_state(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
};

// Shared between the list callback, which runs on the loop thread, and the waiting caller. Both
// touch it only while holding the loop lock.
struct Listing {
    std::vector<Device> devices;
    bool failed = false;
    pa_threaded_mainloop* loop = nullptr;
};

// The server calls this once per entry with end 0, then once with end > 0 at the end of the list,
// or with end < 0 on error. Entries without a description are skipped. Each call signals the loop
// so the waiter checks the operation again.
template <class Info>
void add_device(Listing& listing, const Info* info, int end, std::string capture_source) {
    if (end < 0)
        listing.failed = true;
    else if (end == 0 && info && info->description)
        listing.devices.push_back({info->description, std::move(capture_source)});
    pa_threaded_mainloop_signal(listing.loop, 0);
}

}  // namespace

bool is_no_answer(const Error& error) { return error.kind() == ErrorKind::no_answer; }

std::string_view short_name(SampleFormat format) {
    switch (format) {
    case SampleFormat::u8: return "U8";
    case SampleFormat::i16: return "I16";
    case SampleFormat::u16: return "U16";
    case SampleFormat::i24: return "I24";
    case SampleFormat::i32: return "I32";
    case SampleFormat::f32: return "F32";
    case SampleFormat::alaw: return "ALAW";
    case SampleFormat::ulaw: return "ULAW";
    }
    return "?";
}

Result<std::vector<Device>> list_devices(Direction direction) {
    auto connection = TRY(Connection::open());
    Connection::Locked locked(*connection);
    Listing listing;
    listing.loop = connection->loop();
    pa_operation* operation = nullptr;
    if (direction == Direction::output) {
        // An output is listed as its monitor source, so capturing it records what it plays. An
        // output without a monitor gets an empty source.
        operation = pa_context_get_sink_info_list(
            connection->context(),
            [](pa_context*, const pa_sink_info* info, int end, void* target) {
                guarded("Listing audio outputs", [&] {
                    add_device(*static_cast<Listing*>(target), info, end,
                               info && info->monitor_source_name ? info->monitor_source_name : "");
                });
            },
            &listing);
    } else {
        operation = pa_context_get_source_info_list(
            connection->context(),
            [](pa_context*, const pa_source_info* info, int end, void* target) {
                guarded("Listing audio inputs", [&] {
                    add_device(*static_cast<Listing*>(target), info, end, info && info->name ? info->name : "");
                });
            },
            &listing);
    }
    if (!operation)
        return std::unexpected(pulse_error(connection->context()));
    // A timeout is reported as no_answer. A failure reported through the callback is read from the
    // context instead.
    if (!connection->wait_for(operation))
        return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    if (listing.failed)
        return std::unexpected(pulse_error(connection->context()));
    // A server with no devices yields an empty list, not an error.
    return std::move(listing.devices);
}

// Asks the server for the sample specification of the source named by capture_source. An unknown
// source leaves spec empty, and the context's error is returned.
Result<InputConfig> default_input_config(const Device& device) {
    auto connection = TRY(Connection::open());
    Connection::Locked locked(*connection);
    struct Query {
        std::optional<pa_sample_spec> spec;
        pa_threaded_mainloop* loop;
    } query{std::nullopt, connection->loop()};
    auto* operation = pa_context_get_source_info_by_name(
        connection->context(), device.capture_source.c_str(),
        [](pa_context*, const pa_source_info* info, int end, void* target) {
            auto* query = static_cast<Query*>(target);
            if (end == 0 && info)
                query->spec = info->sample_spec;
            pa_threaded_mainloop_signal(query->loop, 0);
        },
        &query);
    if (!operation)
        return std::unexpected(pulse_error(connection->context()));
    if (!connection->wait_for(operation))
        return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    if (!query.spec)
        return std::unexpected(pulse_error(connection->context()));
    auto format = from_pulse(query.spec->format);
    if (!format)
        return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
    // For example, a 48000 Hz stereo S16LE source gives {48000, 2, i16}.
    return InputConfig{query.spec->rate, query.spec->channels, *format};
}

// The stream's callbacks receive a raw pointer to this object, so it must outlive the loop thread.
// The destructor makes sure of that by stopping the loop first.
struct CaptureStream::Impl {
    // The connection goes first: its loop stops before the callbacks are released.
    ~Impl() { connection.reset(); }

    std::unique_ptr<Connection> connection;
    // The connection's own, for the callbacks: the owner that a failure
    // wakes may already be resetting `connection` (which empties it at once)
    // while the loop, and these with it, live on until the loop has stopped.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    DataCallback on_data;
    ErrorCallback on_error;
    bool ready = false;  // failures before this are the build's, after it the stream's
    // Makes on_error fire at most once, even when a failure is followed by termination.
    bool reported = false;

    static void on_state(pa_stream* stream, void* target) {
        auto* self = static_cast<Impl*>(target);
        guarded("Audio capture state", [&] {
            auto state = pa_stream_get_state(stream);
            // Before ready is set, failures are returned by build itself, so only later failures
            // reach on_error.
            if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->ready && !self->reported) {
                self->reported = true;
                // Terminated is the context's orderly end, which leaves no error code.
                int code = pa_context_errno(self->context);
                self->on_error(pa_strerror(code != PA_OK ? code : PA_ERR_CONNECTIONTERMINATED));
            }
        });
        // Signals on every state change, so build's wait for ready wakes up.
        pa_threaded_mainloop_signal(self->loop, 0);
    }

    static void on_read(pa_stream* stream, std::size_t, void* target) {
        auto* self = static_cast<Impl*>(target);
        guarded("Audio capture", [&] {
            // Drains every readable fragment in one callback. A failed peek or an empty buffer
            // ends the loop.
            while (pa_stream_readable_size(stream) > 0) {
                const void* data = nullptr;
                std::size_t bytes = 0;
                if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                    return;
                // No data with a length is a hole in the recording: nothing to hand on.
                if (data)
                    self->on_data(std::span(static_cast<const std::byte*>(data), bytes));
                // A hole is dropped as well, because the read position advances only on drop.
                pa_stream_drop(stream);
            }
        });
    }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CaptureStream::~CaptureStream() = default;

Result<std::unique_ptr<CaptureStream>> CaptureStream::build(const Device& device, const InputConfig& config,
                                                            DataCallback on_data, ErrorCallback on_error) {
    auto impl = std::make_unique<Impl>();
    impl->on_data = std::move(on_data);
    impl->on_error = std::move(on_error);
    auto format = to_pulse(config.format);
    if (!format)
        return std::unexpected(pulse_error(PA_ERR_NOTSUPPORTED));
    pa_sample_spec spec{};
    spec.format = *format;
    spec.rate = config.sample_rate;
    // Channels are narrowed to 8 bits, so 256 channels would become 0. pa_sample_spec_valid then
    // rejects this, as it does a zero rate.
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec))
        return std::unexpected(pulse_error(PA_ERR_INVALID));

    impl->connection = TRY(Connection::open());
    auto& connection = *impl->connection;
    // Copied for the callbacks, which may run while connection is being reset.
    impl->loop = connection.loop();
    impl->context = connection.context();
    Connection::Locked locked(connection);
    pa_stream* stream = pa_stream_new(connection.context(), "Audio capture", &spec, nullptr);
    if (!stream)
        return std::unexpected(pulse_error(connection.context()));
    // Handing the stream to the connection right away means any early return below releases it in
    // Connection's destructor.
    connection.own_stream(stream);
    pa_stream_set_state_callback(stream, &Impl::on_state, impl.get());
    pa_stream_set_read_callback(stream, &Impl::on_read, impl.get());
    // A value of -1 leaves a field to the server. Only fragsize is set: 20 ms at 48000 Hz stereo
    // i16 is 960 frames × 4 bytes = 3840 bytes.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // START_CORKED holds data back until start. DONT_MOVE makes the stream fail rather than move
    // when its source goes away. ADJUST_LATENCY has the server set the source latency from
    // fragsize.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream, device.capture_source.c_str(), &attributes, flags) < 0)
        return std::unexpected(pulse_error(connection.context()));
    bool settled = connection.wait_until([&] {
        auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled)
        return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(stream) != PA_STREAM_READY)
        return std::unexpected(pulse_error(connection.context()));
    // Set only once the stream is ready, so any failure from here on is reported through on_error.
    impl->ready = true;
    return std::unique_ptr<CaptureStream>(new CaptureStream(std::move(impl)));
}

// Uncorks the stream that build left corked and waits for the server to confirm. From then on,
// on_data is called on the loop thread.
Result<void> CaptureStream::start() {
    auto& connection = *impl_->connection;
    Connection::Locked locked(connection);
    struct Outcome {
        bool success = false;
        pa_threaded_mainloop* loop;
    } outcome{false, connection.loop()};
    auto* operation = pa_stream_cork(
        connection.stream(), 0,
        [](pa_stream*, int success, void* target) {
            auto* outcome = static_cast<Outcome*>(target);
            // The server passes a nonzero success value when the uncork took effect.
            outcome->success = success != 0;
            pa_threaded_mainloop_signal(outcome->loop, 0);
        },
        &outcome);
    if (!operation)
        return std::unexpected(pulse_error(connection.context()));
    if (!connection.wait_for(operation))
        return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    if (!outcome.success)
        return std::unexpected(pulse_error(connection.context()));
    return {};
}

}  // namespace odb::platform::audio
