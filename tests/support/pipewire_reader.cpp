#include "support/pipewire_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "core/file_descriptor.h"

namespace odb::testing {
namespace {

constexpr std::chrono::seconds kCaptureLimit{20};

std::optional<std::string> capture_with_no_input(std::vector<std::string> argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    FileDescriptor from_child(pipe_fds[0]);
    FileDescriptor to_parent(pipe_fds[1]);
    std::vector<char*> arguments;
    for (auto& argument : argv)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(pipe_fds[1], 1);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    to_parent.reset();
    if (pid < 0)
        return std::nullopt;
    // A client that never finishes (a daemon that stops answering in the
    // middle of a dump) is no answer; the callers' own waits go on.
    const auto deadline = std::chrono::steady_clock::now() + kCaptureLimit;
    std::string output;
    bool whole = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watch{from_child.get(), POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[8192];
        ssize_t n = ::read(from_child.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    if (!whole)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return output;
}

spa_video_format spa_format_of(VideoFormat format) {
    switch (format) {
    case VideoFormat::yuy2: return SPA_VIDEO_FORMAT_YUY2;
    case VideoFormat::i420: return SPA_VIDEO_FORMAT_I420;
    case VideoFormat::nv12: break;
    }
    return SPA_VIDEO_FORMAT_NV12;
}

}  // namespace

std::optional<std::vector<PipeWireNode>> list_pipewire_nodes(const std::string& remote) {
    auto text = capture_with_no_input({"pw-dump", "-r", remote});
    if (!text)
        return std::nullopt;
    auto objects = nlohmann::json::parse(*text, nullptr, false);
    if (!objects.is_array())
        return std::nullopt;
    std::vector<PipeWireNode> nodes;
    for (const auto& object : objects) {
        if (object.value("type", "") != "PipeWire:Interface:Node")
            continue;
        PipeWireNode node;
        node.id = object.value("id", 0u);
        if (object.contains("info") && object["info"].contains("props"))
            for (const auto& [key, value] : object["info"]["props"].items())
                node.properties[key] = value.is_string() ? value.get<std::string>() : value.dump();
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::optional<PipeWireNode> find_pipewire_node(const std::string& remote, const std::string& node_name) {
    auto nodes = list_pipewire_nodes(remote);
    if (!nodes)
        return std::nullopt;
    for (auto& node : *nodes)
        if (node.property("node.name") == node_name)
            return node;
    return std::nullopt;
}

struct PipeWireFrameReader::Impl {
    std::uint32_t target = 0;
    spa_video_format format = SPA_VIDEO_FORMAT_NV12;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_proxy* link = nullptr;
    spa_hook stream_listener{};

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint8_t> newest;
    std::uint64_t count = 0;
    std::uint64_t changed = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<Impl*>(data);
        if (state != PW_STREAM_STATE_PAUSED || self->link)
            return;
        // No session manager: the reader links itself once its node exists.
        auto own = std::to_string(pw_stream_get_node_id(self->stream));
        auto output = std::to_string(self->target);
        const spa_dict_item items[] = {
            {PW_KEY_LINK_OUTPUT_NODE, output.c_str()},
            {PW_KEY_LINK_INPUT_NODE, own.c_str()},
        };
        spa_dict dict = SPA_DICT_INIT_ARRAY(items);
        self->link = static_cast<pw_proxy*>(
            pw_core_create_object(self->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &dict, 0));
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0)
            return;
        std::lock_guard lock(self->mutex);
        self->width = info.size.width;
        self->height = info.size.height;
    }

    static void on_process(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (!buffer)
            return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data && plane.chunk) {
            const auto* bytes = static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset;
            std::lock_guard lock(self->mutex);
            const std::size_t size = plane.chunk->size;
            const bool repeated = self->count > 0 && self->newest.size() == size &&
                                  (size == 0 || std::memcmp(self->newest.data(), bytes, size) == 0);
            if (!repeated) {
                ++self->changed;
                self->newest.assign(bytes, bytes + plane.chunk->size);
            }
            ++self->count;
            self->arrived.notify_all();
        }
        pw_stream_queue_buffer(self->stream, buffer);
    }

    static constexpr pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = on_state_changed;
        e.param_changed = on_param_changed;
        e.process = on_process;
        return e;
    }();
};

PipeWireFrameReader::PipeWireFrameReader(const std::string& remote, std::uint32_t node_id, VideoFormat format)
    : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    impl_->target = node_id;
    impl_->format = spa_format_of(format);
    impl_->loop = pw_thread_loop_new("odb-test-reader", nullptr);
    if (!impl_->loop)
        return;
    impl_->context = pw_context_new(pw_thread_loop_get_loop(impl_->loop), nullptr, 0);
    if (!impl_->context)
        return;
    if (pw_thread_loop_start(impl_->loop) < 0)
        return;
    pw_thread_loop_lock(impl_->loop);
    impl_->core = pw_context_connect(impl_->context,
                                     pw_properties_new(PW_KEY_REMOTE_NAME, remote.c_str(), nullptr), 0);
    if (impl_->core) {
        impl_->stream = pw_stream_new(impl_->core, "odb-test-reader",
                                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                        "Capture", PW_KEY_MEDIA_ROLE, "Camera", nullptr));
    }
    if (impl_->stream) {
        pw_stream_add_listener(impl_->stream, &impl_->stream_listener, &Impl::events, impl_.get());
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
        spa_video_info_raw wanted{};
        wanted.format = impl_->format;
        const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &wanted)};
        connected_ = pw_stream_connect(impl_->stream, PW_DIRECTION_INPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS,
                                       params, 1) == 0;
    }
    pw_thread_loop_unlock(impl_->loop);
}

PipeWireFrameReader::~PipeWireFrameReader() {
    if (impl_->loop)
        pw_thread_loop_stop(impl_->loop);
    if (impl_->link)
        pw_proxy_destroy(impl_->link);
    if (impl_->stream)
        pw_stream_destroy(impl_->stream);
    if (impl_->core)
        pw_core_disconnect(impl_->core);
    if (impl_->context)
        pw_context_destroy(impl_->context);
    if (impl_->loop)
        pw_thread_loop_destroy(impl_->loop);
}

bool PipeWireFrameReader::wait_for_frame(const std::function<bool(const std::vector<std::uint8_t>&)>& accept,
                                         std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->arrived.wait_for(lock, limit, [&] { return impl_->count > 0 && accept(impl_->newest); });
}

std::vector<std::uint8_t> PipeWireFrameReader::newest_frame() {
    std::lock_guard lock(impl_->mutex);
    return impl_->newest;
}

std::uint64_t PipeWireFrameReader::frames_received() {
    std::lock_guard lock(impl_->mutex);
    return impl_->count;
}

std::uint64_t PipeWireFrameReader::frames_changed() {
    std::lock_guard lock(impl_->mutex);
    return impl_->changed;
}

std::uint32_t PipeWireFrameReader::width() {
    std::lock_guard lock(impl_->mutex);
    return impl_->width;
}

std::uint32_t PipeWireFrameReader::height() {
    std::lock_guard lock(impl_->mutex);
    return impl_->height;
}

}  // namespace odb::testing
