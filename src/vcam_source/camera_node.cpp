/*
 * Runs a PipeWire video source node that shows frames from a frame file, as a process that ends
 * with an exit code. CameraNode owns a main loop and one context for the whole run. connect makes
 * a core connection and an output stream offering three raw formats; on_param_changed records the
 * negotiated format and asks for buffers; a frame timer started on streaming triggers on_process,
 * which fills each buffer through fill from the frame file. A lost connection arms a reconnect
 * timer with doubling pauses until give_up_after has passed, and signals and give-ups quit the
 * loop under an ending deadline.
 */
#include "vcam_source/camera_node.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "vcam/frames/frame_file.h"
#include "vcam/frames/frame_reader.h"
#include "vcam_source/ending_deadline.h"
#include "vcam_source/picture_formats.h"
#include "vcam_source/ready_descriptor.h"
#include "vcam_source/record_file.h"

namespace odb::vcam_source {
namespace {

using namespace std::chrono_literals;

// Reconnect pauses start here and double after each failed attempt up to the longest: 100, 200,
// 400, 800, 1600, then 2000 ms on every later try.
constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 2000ms;
// keep_reader looks at the frame file's path at most this often.
constexpr auto kReaderCheckPause = 1000ms;
// From the start of an ending (a give-up, a signal) to the process's end,
// at the most.
constexpr auto kEndingBound = 5000ms;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    // Every message goes to stderr with the process's name as prefix.
    std::fprintf(stderr, "orvanta-vcam-source: %s\n", fmt::format(format, std::forward<Args>(args)...).c_str());
}

std::uint64_t now_ms() {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock before the epoch gives 0 rather than a wrapped unsigned value.
    return now.count() < 0 ? 0 : static_cast<std::uint64_t>(now.count());
}

// Example: 33,333,333 ns (a thirtieth of a second) gives 0 s and 33,333,333 ns.
timespec to_timespec(std::chrono::nanoseconds duration) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(duration.count() / 1'000'000'000);
    value.tv_nsec = static_cast<long>(duration.count() % 1'000'000'000);
    return value;
}

// Each pixel format has its own SPA format; the nv12 case shares the final return.
spa_video_format spa_format(PixelFormat format) {
    switch (format) {
    case PixelFormat::yuy2: return SPA_VIDEO_FORMAT_YUY2;
    case PixelFormat::i420: return SPA_VIDEO_FORMAT_I420;
    case PixelFormat::nv12: break;
    }
    return SPA_VIDEO_FORMAT_NV12;
}

// Any format other than the three offered gives none, and on_param_changed then leaves format_
// empty.
std::optional<PixelFormat> pixel_format(spa_video_format format) {
    switch (format) {
    case SPA_VIDEO_FORMAT_NV12: return PixelFormat::nv12;
    case SPA_VIDEO_FORMAT_YUY2: return PixelFormat::yuy2;
    case SPA_VIDEO_FORMAT_I420: return PixelFormat::i420;
    default: return std::nullopt;
    }
}

class CameraNode {
public:
    CameraNode(const CameraNodeOptions& options, ReadyDescriptor ready)
        : options_(options), ready_(std::move(ready)) {}
    // Stream and core go before the loop's sources, the context and the main loop they were made
    // on; the record is removed only while it still names this process.
    ~CameraNode() {
        tear_down();
        remove_record();
        // Sources that were never added are still null and are skipped.
        for (spa_source* source : {frame_timer_, reconnect_timer_, term_signal_, interrupt_signal_})
            if (source)
                pw_loop_destroy_source(loop_, source);
        if (context_)
            pw_context_destroy(context_);
        if (main_loop_)
            pw_main_loop_destroy(main_loop_);
    }

    CameraNodeEnd run() {
        // A failure at any step ends the run as failed; the destructor releases whatever was made.
        main_loop_ = pw_main_loop_new(nullptr);
        if (!main_loop_) {
            say("cannot make a main loop");
            return CameraNodeEnd::failed;
        }
        loop_ = pw_main_loop_get_loop(main_loop_);
        // One context, with its data-loop thread, for the whole run: a
        // reconnect makes only the core connection and the stream anew.
        // Stopping and joining a data loop at every attempt could hang for
        // good on a stop its thread never saw.
        context_ = pw_context_new(loop_, nullptr, 0);
        if (!context_) {
            say("cannot make a PipeWire context");
            return CameraNodeEnd::failed;
        }
        // Signals are taken on the main loop, so on_signal runs as an ordinary loop callback
        // rather than in a signal handler.
        term_signal_ = pw_loop_add_signal(loop_, SIGTERM, &CameraNode::on_signal, this);
        interrupt_signal_ = pw_loop_add_signal(loop_, SIGINT, &CameraNode::on_signal, this);
        frame_timer_ = pw_loop_add_timer(loop_, &CameraNode::on_frame_time, this);
        reconnect_timer_ = pw_loop_add_timer(loop_, &CameraNode::on_reconnect_time, this);
        // Read once before connecting, so the frame file's fps can set the framerate offered.
        keep_reader();
        if (reader_) {
            // An fps outside 1 to 1000 is ignored, and 30 is used when none is taken.
            if (auto header = reader_->header(); header && header->fps > 0 && header->fps <= 1000)
                fps_ = header->fps;
        }
        if (fps_ == 0)
            fps_ = 30;
        // The count starts now, so a first connect that never succeeds also ends after
        // give_up_after.
        lost_since_ = std::chrono::steady_clock::now();
        // A failed first connect is retried the same way as a lost connection.
        if (!connect())
            schedule_reconnect();
        // Blocks until on_signal or give_up quits the loop.
        pw_main_loop_run(main_loop_);
        say("frames sent {}, dropped {}", sent_, dropped_);
        // end_ starts as stopped, so only a give-up changes what a normal ending reports.
        return end_;
    }

private:
    // The file may be made anew (another file at the path), removed, or
    // replaced by something that is no regular file: the path is looked at
    // again once a second, and a refusal is told once.
    void keep_reader() {
        const auto now = std::chrono::steady_clock::now();
        // Called for every filled buffer; the clock check limits the path look-ups to one a
        // second.
        if (now < next_reader_check_)
            return;
        next_reader_check_ = now + kReaderCheckPause;
        // A reader still at the file its path names is kept as it is.
        if (reader_ && !reader_->replaced(options_.frame_file))
            return;
        reader_.reset();
        auto opened = vcam::FrameFileReader::open(options_.frame_file);
        if (!opened) {
            auto why = opened.error().message();
            // The same refusal is not repeated, so a missing file is reported once rather than
            // every second.
            if (why != reader_refusal_)
                say("cannot read the frame file: {}", why);
            reader_refusal_ = std::move(why);
            return;
        }
        // A successful reopen is reported only after a refusal.
        if (!reader_refusal_.empty())
            say("reading the frame file {} again", options_.frame_file.string());
        reader_refusal_.clear();
        // Seen by the program's finder where this process is not (another
        // pid namespace): no second media source is started for the camera.
        if (!opened->hold_camera())
            say("cannot hold the frame file: {}", std::strerror(errno));
        // A failed hold is reported, but the reader is used all the same.
        reader_.emplace(std::move(*opened));
    }

    bool connect() {
        // Each attempt makes a new core on the one context; every failure tears down what this
        // attempt made, so the next try starts empty.
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            tear_down();
            return false;
        }
        // Static tables outlive every listener that points at them.
        static constexpr pw_core_events core_events = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.error = &CameraNode::on_core_error;
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);

        // The property list is handed to pw_stream_new, which takes it over.
        auto* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                             PW_KEY_NODE_NAME, options_.node_name.c_str(), PW_KEY_NODE_DESCRIPTION,
                                             options_.friendly_name.c_str(), nullptr);
        stream_ = pw_stream_new(core_, options_.node_name.c_str(), properties);
        if (!stream_) {
            tear_down();
            return false;
        }
        static constexpr pw_stream_events stream_events = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = &CameraNode::on_state_changed;
            events.param_changed = &CameraNode::on_param_changed;
            events.process = &CameraNode::on_process;
            return events;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        // One EnumFormat per pixel format: readers that refuse a choice of
        // formats (browsers' camera code) still find theirs.
        std::uint8_t storage[2048];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        std::vector<const spa_pod*> params;
        for (PixelFormat format : {PixelFormat::nv12, PixelFormat::yuy2, PixelFormat::i420}) {
            spa_video_info_raw info{};
            info.format = spa_format(format);
            // Each offer has one fixed size and rate, not a range.
            info.size = SPA_RECTANGLE(options_.width, options_.height);
            // No max_framerate: Debian 12's raw-utils.h builds that one wrongly.
            info.framerate = SPA_FRACTION(fps_, 1);
            params.push_back(spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info));
        }
        // As driver the node sets the graph's timing itself, which is why start_pacing triggers
        // each cycle; MAP_BUFFERS gives buffer memory at plane.data.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
        // A negative result tears down like the other failures.
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(),
                              static_cast<std::uint32_t>(params.size())) < 0) {
            tear_down();
            return false;
        }
        return true;
    }

    // May run more than once, since each step checks and clears its pointer. The frame timer is
    // disarmed first so no trigger meets a stream being destroyed, and clearing format_ keeps
    // on_frame_time and on_process idle until a new format is agreed.
    void tear_down() {
        if (loop_ && frame_timer_) {
            timespec zero{};
            // A zero value and interval disarm the timer.
            pw_loop_update_timer(loop_, frame_timer_, &zero, &zero, false);
        }
        if (stream_) {
            spa_hook_remove(&stream_listener_);
            pw_stream_destroy(stream_);
            stream_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        format_.reset();
    }

    // At most one reconnect is armed at a time; the zero interval makes the timer fire once.
    void schedule_reconnect() {
        if (reconnect_pending_)
            return;
        reconnect_pending_ = true;
        timespec value = to_timespec(pause_);
        timespec none{};
        pw_loop_update_timer(loop_, reconnect_timer_, &value, &none, false);
    }

    // A single loss may be reported both by the core and by the stream's state; only the first
    // starts the count and resets the pause.
    void connection_lost(const char* why) {
        if (reconnect_pending_)
            return;
        say("lost the PipeWire server ({}); connecting again", why);
        lost_since_ = std::chrono::steady_clock::now();
        pause_ = kFirstPause;
        schedule_reconnect();
    }

    void reconnect() {
        // Cleared first so that a failed connect below can arm the next try.
        reconnect_pending_ = false;
        // Measured from lost_since_, which only run and connection_lost set.
        if (std::chrono::steady_clock::now() - lost_since_ >= options_.give_up_after) {
            give_up();
            return;
        }
        tear_down();
        if (!connect()) {
            // Example: a pause of 1600 ms becomes 2000 rather than 3200.
            pause_ = std::min(pause_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestPause));
            schedule_reconnect();
        }
    }

    // Armed before anything of the library runs again: a give-up that a
    // library call holds must still end the process, with its code.
    void give_up() {
        say("PipeWire server gone for {} ms; ending", options_.give_up_after.count());
        end_ = CameraNodeEnd::server_gone;
        // The deadline exits with code 3 if the teardown below or the loop's end hangs.
        arm_ending_deadline(kEndingBound, exit_code(end_));
        tear_down();
        pw_main_loop_quit(main_loop_);
    }

    void write_record() {
        if (options_.ready_record.empty())
            return;
        // The record is the pid and node name on one line, for example "1234 vcam0".
        auto written = replace_record_file(options_.ready_record, fmt::format("{} {}\n", ::getpid(), options_.node_name));
        // A failure is only reported; readiness is still told.
        if (!written)
            say("cannot write {}: {}", options_.ready_record.string(), written.error().message());
    }

    // Only our own record: a camera made anew may already have replaced it.
    void remove_record() {
        if (!options_.ready_record.empty())
            remove_own_record_file(options_.ready_record, ::getpid());
    }

    void start_pacing() {
        // Example: 30 fps gives 33,333,333 ns per frame, 1000 fps gives 1,000,000 ns; fps_ is
        // never 0 here because run always sets it.
        const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps_);
        timespec value = to_timespec(period);
        // The same value as first delay and interval: the first trigger comes one period after
        // streaming starts, then one per period.
        pw_loop_update_timer(loop_, frame_timer_, &value, &value, false);
    }

    // One copy from the frame file's mapping into the stream's buffer (or
    // one conversion pass for the other formats). A file shortened under
    // the copy gives black for this buffer, never a fault.
    void fill(std::span<std::uint8_t> out, PixelFormat format) {
        // Each buffer may look at the path again and swap the reader.
        keep_reader();
        if (reader_) {
            // The frame is chosen for the current wall-clock time in milliseconds.
            auto chosen = reader_->choose(now_ms());
            // A frame of another size than the stream's is not used, so it shows black.
            if (chosen && chosen->source != vcam::FrameSource::nothing && chosen->header.width == options_.width &&
                chosen->header.height == options_.height) {
                const auto slot_size = vcam::frame_slot_size(options_.width, options_.height);
                // Stays a failure when an NV12 slot does not fit `out`, which falls to black.
                Result<void> copied = fail("no room for the picture");
                // NV12 is the file's own layout and is copied; YUY2 and I420 are converted from
                // it.
                if (format == PixelFormat::nv12 && slot_size <= out.size())
                    copied = reader_->read_slot_into(chosen->header, chosen->slot, out.first(slot_size));
                else if (format == PixelFormat::yuy2)
                    copied = reader_->with_slot(chosen->header, chosen->slot, [&](std::span<const std::uint8_t> slot) {
                        nv12_to_yuy2(slot, options_.width, options_.height, out);
                    });
                else if (format == PixelFormat::i420)
                    copied = reader_->with_slot(chosen->header, chosen->slot, [&](std::span<const std::uint8_t> slot) {
                        nv12_to_i420(slot, options_.width, options_.height, out);
                    });
                if (copied)
                    return;
            }
        }
        // Nothing to show yet (or a file that does not fit): black.
        fill_black(format, options_.width, options_.height, out);
    }

    static void on_signal(void* data, int) {
        auto* self = static_cast<CameraNode*>(data);
        // SIGTERM and SIGINT both end as stopped, exit code 0.
        self->end_ = CameraNodeEnd::stopped;
        // Whoever sent it, the teardown that follows (pw_context_destroy
        // joins the data loop) must not keep the process for good.
        arm_ending_deadline(kEndingBound, exit_code(self->end_));
        pw_main_loop_quit(self->main_loop_);
    }

    static void on_frame_time(void* data, std::uint64_t) {
        auto* self = static_cast<CameraNode*>(data);
        // Triggers only with a stream and an agreed format.
        if (self->stream_ && self->format_)
            pw_stream_trigger_process(self->stream_);
    }

    static void on_reconnect_time(void* data, std::uint64_t) { static_cast<CameraNode*>(data)->reconnect(); }

    static void on_core_error(void* data, std::uint32_t id, int, int result, const char* message) {
        auto* self = static_cast<CameraNode*>(data);
        // Only a broken pipe on the core object counts as a lost connection; other core errors are
        // ignored.
        if (id == PW_ID_CORE && result == -EPIPE)
            self->connection_lost(message ? message : "connection closed");
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<CameraNode*>(data);
        switch (state) {
        case PW_STREAM_STATE_PAUSED:
            // listed_ is never cleared, so the record and readiness are done once per run, not
            // again after a reconnect.
            if (!self->listed_) {
                self->listed_ = true;
                // The record first: whoever hears the readiness may look at it.
                self->write_record();
                self->ready_.tell();
                say("node {} ready", self->options_.node_name);
            }
            // Reaching PAUSED resets the backoff for the next loss.
            self->pause_ = kFirstPause;
            break;
        case PW_STREAM_STATE_STREAMING:
            // Pacing restarts on every entry into STREAMING.
            self->start_pacing();
            break;
        case PW_STREAM_STATE_ERROR:
        case PW_STREAM_STATE_UNCONNECTED:
            // Ignored when a reconnect is already pending.
            self->connection_lost(error ? error : pw_stream_state_as_string(state));
            break;
        default:
            break;
        }
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<CameraNode*>(data);
        if (id != SPA_PARAM_Format)
            return;
        // Cleared first, so a null param, a parse failure or an unknown format leaves no format,
        // and on_process then sends nothing.
        self->format_.reset();
        if (!param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        auto format = pixel_format(info.format);
        if (!format)
            return;
        self->format_ = *format;
        const auto size = static_cast<std::int32_t>(picture_size(*format, self->options_.width, self->options_.height));
        const auto stride = static_cast<std::int32_t>(picture_stride(*format, self->options_.width));
        std::uint8_t storage[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        // Asks for 4 buffers, anywhere from 2 to 8, each one block of a whole picture, in plain or
        // memfd memory.
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        // format_ is already set, so on_process can fill the buffers as soon as they exist.
        pw_stream_update_params(self->stream_, &buffers, 1);
    }

    static void on_process(void* data) {
        auto* self = static_cast<CameraNode*>(data);
        if (!self->format_)
            return;
        // No free buffer counts as a dropped frame.
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer) {
            ++self->dropped_;
            return;
        }
        spa_data& plane = buffer->buffer->datas[0];
        const auto size = picture_size(*self->format_, self->options_.width, self->options_.height);
        // A buffer with no mapped memory, or one too small, gets no picture and is queued with an
        // empty chunk rather than written past its end.
        if (plane.data && plane.maxsize >= size) {
            self->fill(std::span(static_cast<std::uint8_t*>(plane.data), size), *self->format_);
            plane.chunk->offset = 0;
            plane.chunk->size = static_cast<std::uint32_t>(size);
            plane.chunk->stride = static_cast<std::int32_t>(picture_stride(*self->format_, self->options_.width));
            ++self->sent_;
        } else if (plane.chunk) {
            plane.chunk->size = 0;
        }
        // Every dequeued buffer is queued back, filled or not.
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    CameraNodeOptions options_;
    ReadyDescriptor ready_;
    // Set in run, from the frame file or else 30.
    std::uint32_t fps_ = 0;
    pw_main_loop* main_loop_ = nullptr;
    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook core_listener_{};
    spa_hook stream_listener_{};
    spa_source* frame_timer_ = nullptr;
    spa_source* reconnect_timer_ = nullptr;
    spa_source* term_signal_ = nullptr;
    spa_source* interrupt_signal_ = nullptr;
    std::optional<vcam::FrameFileReader> reader_;
    // Starts at the clock's epoch, so the first keep_reader call looks at the path at once.
    std::chrono::steady_clock::time_point next_reader_check_{};
    // The last refusal reported; empty while the file reads.
    std::string reader_refusal_;
    std::optional<PixelFormat> format_;
    std::chrono::milliseconds pause_ = kFirstPause;
    std::chrono::steady_clock::time_point lost_since_{};
    bool reconnect_pending_ = false;
    bool listed_ = false;
    // Changed only by a signal or a give-up.
    CameraNodeEnd end_ = CameraNodeEnd::stopped;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace

// 0 for stopped, 3 for server gone, 1 for failed and for any other value.
int exit_code(CameraNodeEnd end) {
    switch (end) {
    case CameraNodeEnd::stopped: return 0;
    case CameraNodeEnd::server_gone: return 3;
    case CameraNodeEnd::failed: break;
    }
    return 1;
}

CameraNodeEnd run_camera_node(const CameraNodeOptions& options) {
    // Before the library starts anything that could inherit it.
    ReadyDescriptor ready(options.ready_fd);
    // PipeWire is set up before any object of it is made and torn down only after the node is
    // destroyed.
    pw_init(nullptr, nullptr);
    CameraNodeEnd end;
    {
        // The inner scope destroys the node, and with it the context, before pw_deinit; the
        // deadline is armed before that destruction.
        CameraNode node(options, std::move(ready));
        end = node.run();
        // Every ending is bounded, also one no signal or give-up began.
        arm_ending_deadline(kEndingBound, exit_code(end));
    }
    pw_deinit();
    return end;
}

}  // namespace odb::vcam_source
