#include "vcam/frames/odd_file.h"

#include <chrono>

#include <fmt/format.h>

namespace odb::vcam {

std::optional<std::string> clear_odd_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::regular)
        return std::nullopt;
    if (std::filesystem::remove(path, error))
        return "removed it";
    auto aside = path;
    aside += fmt::format("{}{}", kSetAsideMark, std::chrono::system_clock::now().time_since_epoch().count());
    std::filesystem::rename(path, aside, error);
    if (error)
        return fmt::format("could not move it: {}", error.message());
    return fmt::format("set it aside as '{}'", aside.string());
}

}  // namespace odb::vcam
