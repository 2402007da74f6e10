/*
 * Finds the shell's app data folder and its bin subfolder, creating each one along with any
 * missing parents; a folder that already exists is not an error.
 */
#include "vcam/tools/app_data.h"

#include <system_error>

#include <fmt/format.h>

#include "core/os_error.h"

namespace odb::vcam {
namespace {

Result<void> create_folder(const std::filesystem::path& folder, std::string_view failure) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(fmt::format("{}{}", failure, os_error_text(error.value())));
    return {};
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(app::Application& app) {
    auto folder = app.shell().app_data_dir();
    if (!folder)
        return fail(fmt::format("Failed to resolve app data dir: {}", folder.error().message()), folder.error());
    TRY(create_folder(*folder, "Failed to create app data dir: "));
    return *folder;
}

Result<std::filesystem::path> ensure_bin_dir(app::Application& app) {
    // The data folder is resolved and created first, so the parent of bin exists.
    auto folder = TRY(resolve_app_data_dir(app)) / "bin";
    TRY(create_folder(folder, "Failed to create bin dir: "));
    return folder;
}

}  // namespace odb::vcam
