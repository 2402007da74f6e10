// The yardstick for the media source: a PipeWire camera node that only
// copies one fixed NV12 picture into each buffer, paced the same way
// (driver stream, a timer calling pw_stream_trigger_process).
//
//   bare_producer NODE_NAME WIDTH HEIGHT FPS

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace {

// State the callbacks share through their data pointer. The timer only triggers a cycle once fixed
// is set by the format callback, so nothing is produced before a format is agreed.
struct Producer {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_source* timer = nullptr;
    std::vector<std::uint8_t> picture;
    std::uint32_t width = 0, height = 0, fps = 30;
    bool fixed = false;
    // Counted by on_process and printed when the loop ends: sent counts buffers that were filled,
    // dropped counts cycles that found no free buffer.
    unsigned long long sent = 0, dropped = 0;
};

// Arms the timer once the stream is streaming. The first expiry and the interval are both one
// frame period, 1e9 / fps nanoseconds; for example, 30 fps gives 33,333,333 ns.
void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* p = static_cast<Producer*>(data);
    if (state == PW_STREAM_STATE_STREAMING) {
        timespec period{0, static_cast<long>(1'000'000'000LL / p->fps)};
        pw_loop_update_timer(pw_main_loop_get_loop(p->loop), p->timer, &period, &period, false);
    }
}

// Only a fixed Format is answered. The reply asks for 2 to 8 buffers (4 preferred), each with one
// block of exactly the picture's size. The stride is the width, the NV12 luma row, and the memory
// may be a plain pointer or a memfd.
void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* p = static_cast<Producer*>(data);
    if (id != SPA_PARAM_Format || !param)
        return;
    p->fixed = true;
    // The Buffers pod lives in this stack array, so pw_stream_update_params has to be called
    // before the function returns.
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const auto size = static_cast<std::int32_t>(p->picture.size());
    const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(static_cast<std::int32_t>(p->width)),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    pw_stream_update_params(p->stream, &buffers, 1);
}

// Runs once per timer trigger and copies the same picture each time. A buffer that is unmapped or
// smaller than the picture is still queued back, but it is not counted as sent.
void on_process(void* data) {
    auto* p = static_cast<Producer*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
    if (!buffer) {
        ++p->dropped;
        return;
    }
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data && plane.maxsize >= p->picture.size()) {
        std::memcpy(plane.data, p->picture.data(), p->picture.size());
        plane.chunk->offset = 0;
        plane.chunk->size = static_cast<std::uint32_t>(p->picture.size());
        plane.chunk->stride = static_cast<std::int32_t>(p->width);
        ++p->sent;
    }
    // The buffer is queued even when it was left unfilled, so it goes back to the stream's pool.
    pw_stream_queue_buffer(p->stream, buffer);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bare_producer NODE_NAME WIDTH HEIGHT FPS\n");
        return 2;
    }
    pw_init(nullptr, nullptr);
    Producer p;
    // atoi turns a non-numeric argument into 0.
    p.width = static_cast<std::uint32_t>(std::atoi(argv[2]));
    p.height = static_cast<std::uint32_t>(std::atoi(argv[3]));
    p.fps = static_cast<std::uint32_t>(std::atoi(argv[4]));
    // NV12 takes width * height * 3 / 2 bytes; for example, 1920 x 1080 gives 3,110,400 bytes.
    // Every byte, luma and chroma alike, is set to 100.
    p.picture.assign(static_cast<std::size_t>(p.width) * p.height * 3 / 2, 100);
    p.loop = pw_main_loop_new(nullptr);
    auto* loop = pw_main_loop_get_loop(p.loop);
    // The lambda captures nothing, so it converts to the plain function pointer the signal source
    // takes.
    auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<Producer*>(data)->loop); };
    pw_loop_add_signal(loop, SIGTERM, quit, &p);
    pw_loop_add_signal(loop, SIGINT, quit, &p);
    p.timer = pw_loop_add_timer(
        loop,
        [](void* data, std::uint64_t) {
            auto* self = static_cast<Producer*>(data);
            if (self->fixed)
                pw_stream_trigger_process(self->stream);
        },
        &p);
    // The events table is static so it stays valid for as long as the stream that points at it.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state;
        e.param_changed = on_param;
        e.process = on_process;
        return e;
    }();
    p.stream = pw_stream_new_simple(loop, argv[1],
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CLASS, "Video/Source",
                                                      PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, argv[1],
                                                      PW_KEY_NODE_DESCRIPTION, argv[1], nullptr),
                                    &events, &p);
    std::uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_NV12;
    info.size = SPA_RECTANGLE(p.width, p.height);
    info.framerate = SPA_FRACTION(p.fps, 1);
    // The only EnumFormat offered is NV12 at the given size and frame rate.
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // As a driver, the stream runs a cycle only when the timer calls pw_stream_trigger_process.
    // MAP_BUFFERS makes memfd buffers arrive mapped, so plane.data can be written.
    pw_stream_connect(p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    // The loop runs until SIGTERM or SIGINT; the counts are then reported on stderr.
    pw_main_loop_run(p.loop);
    std::fprintf(stderr, "bare_producer: frames sent %llu, dropped %llu\n", p.sent, p.dropped);
    pw_stream_destroy(p.stream);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return 0;
}
