#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/application.h"
#include "core/error.h"
#include "platform/http_get.h"

namespace odb::vcam {

// The whole download is held in memory: this bounds it (FFmpeg's Linux
// archive is about 130 MB), and the program unpacked from it too.
inline constexpr std::uint64_t kToolDownloadLimit = 512ull * 1024 * 1024;

// How one download is fetched and checked.
struct DownloadOptions {
    platform::HttpSettings http;
    std::string sha256;  // the download's pinned SHA-256 in hex; empty: unchecked
    std::uint64_t size_limit = kToolDownloadLimit;
};

// One tool's download: its address, pinned hash and how its entry's name ends.
struct ToolSource {
    std::string url;
    std::string sha256;
    std::string entry_suffix;
};

// Both tools and how they are reached; tests give their own server.
struct ToolSources {
    ToolSource ffmpeg;
    ToolSource go2rtc;
    platform::HttpSettings http;
    std::uint64_t size_limit = kToolDownloadLimit;
};

// The addresses and hashes this program was built with.
ToolSources build_tool_sources();

// Unless `destination` exists already: GETs `url`, checks its hash and writes
// the first regular-file entry whose name ends with `entry_suffix` to
// "{stem}.tmp" beside the destination, makes it executable and renames it
// into place. A download whose own file name ends with the suffix is the
// program itself. Only an ELF executable for this machine, no larger than
// the size limit, gets the destination's name; an entry that is not one, or
// is cut at the bound, leaves no temp file either. Calls for one destination
// run one after the other.
Result<void> download_and_extract(const std::filesystem::path& destination, std::string_view url,
                                  std::string_view entry_suffix, const DownloadOptions& options);

// FFmpeg and go2rtc into the tools folder, side by side; each result is the
// program's path or why it is not there.
std::pair<Result<std::filesystem::path>, Result<std::filesystem::path>> download_dependencies(
    app::Application& app, const ToolSources& sources);

}  // namespace odb::vcam
