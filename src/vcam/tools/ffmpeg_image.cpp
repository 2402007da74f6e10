/*
 * Turns an image file into one raw RGBA frame by running FFmpeg with its output piped back, scaled
 * to the asked size. ffmpeg_image_to_rgba checks the path and the frame size, starts the process,
 * and lets read_frame take the pipe to its end before the process is waited for.
 */
#include "vcam/tools/ffmpeg_image.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/process.h"

namespace odb::vcam {
namespace {

// Keeps the first `wanted` bytes of the child's output and drains the rest,
// so that a child writing more is not blocked on a full pipe.
std::vector<std::uint8_t> read_frame(int fd, std::size_t wanted) {
    std::vector<std::uint8_t> frame;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return frame;
        // frame never grows past `wanted`, so the subtraction never wraps; once the frame is full,
        // take is 0 and the loop only drains.
        std::size_t take = std::min(static_cast<std::size_t>(got), wanted - frame.size());
        frame.insert(frame.end(), buffer, buffer + take);
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ffmpeg_image_to_rgba(const std::filesystem::path& image, std::uint32_t width,
                                                              std::uint32_t height, const std::filesystem::path& ffmpeg) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(image, error) || !utf8::is_valid(image.native()))
        return std::nullopt;
    std::size_t wanted = 0;
    // Example: 1920 x 1080 is 2,073,600 pixels, times 4 is 8,294,400 bytes. An overflow in either
    // product refuses the request.
    if (__builtin_mul_overflow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), &wanted) ||
        __builtin_mul_overflow(wanted, std::size_t{4}, &wanted))
        return std::nullopt;

    platform::ProcessOptions options;
    options.program = ffmpeg.string();
    options.arguments = {"-y", "-i", image.string(), "-vf", fmt::format("scale={}:{}", width, height),
                         "-f", "rawvideo", "-pix_fmt", "rgba", "-frames:v", "1", "pipe:1"};
    options.output = platform::ProcessOutput::pipe;
    options.discard_errors = true;
    options.time_limit = kFfmpegTimeLimit;
    auto process = platform::Process::start(std::move(options));
    if (!process)
        return std::nullopt;
    // The pipe is read to its end before the wait, so a child blocked writing to a full pipe
    // cannot hold the wait for good.
    auto frame = read_frame(process->output_fd(), wanted);
    // Both a successful exit and a whole frame are needed; a short frame from a successful run is
    // refused.
    if (!process->wait().success() || frame.size() < wanted)
        return std::nullopt;
    return frame;
}

}  // namespace odb::vcam
