#pragma once

// What the frame benchmarks share: the fastest repetition, a private
// folder in memory and the frame file in it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vcam/frames/frame_file.h"

namespace odb::bench {

// On a shared machine the fastest repetition is the one least disturbed.
inline double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

// In memory like the real frame file ($XDG_RUNTIME_DIR, else /dev/shm),
// since a disk-backed mapping adds write-back faults the program never sees.
inline std::filesystem::path memory_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return runtime;
    std::error_code error;
    if (std::filesystem::is_directory("/dev/shm", error))
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// A folder of its own under memory_folder(), removed at the end; an empty
// path when it could not be made.
struct BenchFolder {
    std::filesystem::path path;
    explicit BenchFolder(std::string_view name) {
        std::string pattern = (memory_folder() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// A 30 fps frame file in the folder; nothing, with the benchmark marked
// skipped, when it cannot be made.
inline std::optional<vcam::SharedFrameWriter> open_frame_file(benchmark::State& state, const BenchFolder& folder,
                                                             std::uint32_t width, std::uint32_t height) {
    // Without its folder the file would land in the working folder.
    if (folder.path.empty()) {
        state.SkipWithError("could not make a private folder for the frame file");
        return std::nullopt;
    }
    auto writer = vcam::open_shared_frame_file(folder.path / "frame.bin", width, height, 30);
    if (!writer) {
        state.SkipWithError(writer.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*writer);
}

}  // namespace odb::bench
