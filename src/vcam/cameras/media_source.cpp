/*
 * Finds the media source program beside the executable, or in debug builds in the build tree.
 * Registering it means running it with --version and checking that it names this program's
 * version. The result is the program's path or an error text; nothing is written to the system.
 */
#include "vcam/cameras/media_source.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/json_text.h"
#include "core/version.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib::virtual_camera::win_vcam";

}  // namespace

// The error_code overload of exists makes any error count as not there, so the dev path or none
// follows.
std::optional<std::filesystem::path> find_media_source(const std::filesystem::path& executable_folder) {
    std::error_code error;
    auto beside = executable_folder / kMediaSourceName;
    if (std::filesystem::exists(beside, error))
        return beside;
#ifdef ODB_DEV_MEDIA_SOURCE
    // Debug builds only: where the build tree puts it.
    std::filesystem::path built(ODB_DEV_MEDIA_SOURCE);
    if (std::filesystem::exists(built, error))
        return built;
#endif
    return std::nullopt;
}

Result<std::filesystem::path> register_media_source_in(const std::filesystem::path& executable_folder) {
    auto found = find_media_source(executable_folder);
    if (!found)
        return fail(fmt::format("{} not found next to exe ({}) or in dev build path", kMediaSourceName,
                                executable_folder.string()));
    const auto path = found->string();
    // A path that is not valid UTF-8 is refused before anything is run.
    if (!json_text::valid_utf8(path))
        return fail("Media source path is not valid UTF-8");
    auto answer = platform::run_process({.program = path,
                                         .arguments = {"--version"},
                                         .output = platform::ProcessOutput::pipe,
                                         .log_target = kTarget,
                                         .time_limit = std::chrono::seconds(10),
                                         // The start-up sweep asks too: an ending then must not leave it behind.
                                         .kill_at_shutdown = true});
    if (!answer)
        return fail(fmt::format("Failed to start the media source: {}", answer.error().message()));
    std::string said = answer->output;
    // Trailing line ends are cut, so an answer of "orvanta-vcam-source V\r\n" compares equal to
    // the expected "orvanta-vcam-source V".
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    const auto expected = fmt::format("{} {}", kMediaSourceName, kVersion);
    // Both a successful exit and the exact text are needed; either failing gives the same mismatch
    // error, which shows what was said.
    if (!answer->status.success() || said != expected)
        return fail(fmt::format("Media source version mismatch: expected '{}', got '{}'", expected, said));
    log::debug(kTarget, "vcam-source found at {}", path);
    return *found;
}

Result<std::filesystem::path> register_media_source() {
    auto executable = platform::executable_path();
    // Unlike check_virtualcam_support, an unknown executable path is an error here, not a look in
    // the working folder.
    if (!executable)
        return fail(fmt::format("Cannot determine exe path: {}", executable.error().message()));
    if (!executable->has_parent_path())
        return fail("Exe has no parent dir");
    return register_media_source_in(executable->parent_path());
}

}  // namespace odb::vcam
