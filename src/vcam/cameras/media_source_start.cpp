#include "vcam/cameras/media_source_start.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/os_error.h"
#include "platform/mapped_file.h"
#include "platform/session_process.h"
#include "vcam/frames/odd_file.h"

namespace odb::vcam {
namespace {

using namespace std::chrono_literals;

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";
constexpr std::string_view kReady = "ready\n";

// The folder may have been removed (a cleanup tool, a user tidying up) and
// anything may stand where the record or the log belongs: neither may hold
// a start back or make it fail.
Result<void> prepare_folder(const MediaSourceCamera& camera) {
    TRY(platform::ensure_private_folder(camera.frame_file.parent_path()));
    for (const auto& file : {camera.record, camera.log_file})
        if (auto done = clear_odd_file(file))
            log::warn(kTarget, "'{}' is not a regular file; {}", file.string(), *done);
    return {};
}

enum class Said { ready, ended, waiting };

// What the media source has written so far; the pipe is never blocked on.
Said read_said(int fd, std::string& said) {
    char buffer[64];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN ? Said::waiting : Said::ended;
        if (n == 0)
            return Said::ended;
        said.append(buffer, static_cast<std::size_t>(n));
        if (said.size() >= kReady.size())
            return said.starts_with(kReady) ? Said::ready : Said::ended;
        if (!kReady.starts_with(said))
            return Said::ended;
    }
}

}  // namespace

Result<StartedMediaSource> MediaSourceStarts::start(const MediaSourceCamera& camera) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return fail("The program is ending");
    auto started = [&]() -> Result<StartedMediaSource> {
        TRY(prepare_folder(camera));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::unexpected(call_error("pipe2", errno));
        FileDescriptor read_end(ends[0]);
        // Inherited by the media source alone, and closed here once it
        // runs: its end of the pipe is then the only one.
        FileDescriptor write_end(ends[1]);
        auto pid = TRY(platform::start_in_own_session(camera.program, media_source_arguments(camera), camera.log_file,
                                                      write_end.get()));
        write_end.reset();
        // Read at once: the pid alone may name another process by the time
        // anyone looks again.
        auto process = media_source_process(pid).value_or(MediaSourceProcess{pid, std::nullopt});
        return StartedMediaSource{process, std::move(read_end)};
    }();
    if (!started)
        log::warn(kTarget, "Media source start failed for '{}': {}", camera.friendly_name,
                  started.error().message());
    return started;
}

void MediaSourceStarts::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool MediaSourceStarts::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::shared_ptr<MediaSourceStarts> program_media_source_starts() {
    static const auto starts = std::make_shared<MediaSourceStarts>();
    return starts;
}

Result<void> wait_until_ready(const MediaSourceCamera& camera, StartedMediaSource& started,
                              const std::function<bool()>& given_up) {
    const auto deadline = std::chrono::steady_clock::now() + kCameraStartWait;
    std::string said;
    for (;;) {
        if (given_up())
            return fail("The camera is being removed");
        auto outcome = read_said(started.ready.get(), said);
        if (outcome == Said::ready) {
            log::info(kTarget, "Media source started for '{}'", camera.friendly_name);
            return {};
        }
        if (outcome == Said::ended) {
            auto failure = fmt::format("Media source reported failure for '{}'", camera.friendly_name);
            log::warn(kTarget, "{}", failure);
            return fail(std::move(failure));
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) {
            auto failure =
                fmt::format("Media source start timed out for '{}' ({}s)", camera.friendly_name, kCameraStartWait.count());
            log::warn(kTarget, "{}", failure);
            return fail(std::move(failure));
        }
        // Short turns, so a removal meanwhile is seen soon.
        pollfd watch{started.ready.get(), POLLIN, 0};
        const auto turn = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms, 100ms);
        (void)::poll(&watch, 1, static_cast<int>(turn.count()));
    }
}

CameraStart start_camera_and_wait(MediaSourceStarts& starts, const MediaSourceCamera& camera) {
    auto started = starts.start(camera);
    if (!started)
        return {std::nullopt, std::unexpected(std::move(started).error())};
    auto listed = wait_until_ready(camera, *started, [] { return false; });
    if (listed)
        return {started->process, std::move(listed)};
    // Its end of the pipe closes a moment before it has ended.
    const auto ending = std::chrono::steady_clock::now() + 1s;
    while (platform::process_alive(started->process.pid) && std::chrono::steady_clock::now() < ending)
        std::this_thread::sleep_for(10ms);
    if (!platform::process_alive(started->process.pid))
        return {std::nullopt, std::move(listed)};
    return {started->process, std::move(listed)};
}

}  // namespace odb::vcam
