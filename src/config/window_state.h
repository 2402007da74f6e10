#pragma once

// window_state.json: the main window's last position and size, in the
// per-user settings folder. Errors carry the underlying message alone
// ("Is a directory (os error 21)", "missing field `height`").

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/record.h"

namespace odb::config {

struct WindowState {
    std::int32_t x = 100;
    std::int32_t y = 100;
    std::uint32_t width = 900;
    std::uint32_t height = 700;
    // Maximised when saved; the four above are then its place and size
    // before. Kept in the file as "maximized": true only when set, beside the
    // four keys every reader of the file requires (readers ignore keys that
    // are no fields), so it is no field of the record.
    bool maximized = false;
    bool operator==(const WindowState&) const = default;
};

// Creates the folder on every call. Error: "Could not determine config
// directory", or the file system's error.
Result<std::filesystem::path> window_state_path();

// A missing file gives the defaults 100, 100, 900, 700 (nothing is written).
Result<WindowState> load_window_state();

// The same without its log lines.
Result<WindowState> saved_window_state();

Result<void> write_window_state(const WindowState& state);

// The file's exact text: indented by two blanks, no final line break.
std::string window_state_to_json(const WindowState& state);

}  // namespace odb::config

namespace odb::record {

template <>
struct RecordTraits<config::WindowState> {
    static constexpr std::string_view name = "WindowState";
    static const auto& fields() {
        using T = config::WindowState;
        static const auto list = std::tuple{required("x", &T::x), required("y", &T::y), required("width", &T::width),
                                            required("height", &T::height)};
        return list;
    }
};

}  // namespace odb::record
