/*
 * Keeps the main window's geometry in window_state.json beside the settings. The four traits
 * fields go through the record layer, and the maximized flag is read and written by hand. Loading
 * and the quiet saved_window_state share read_state, and a missing file gives the defaults without
 * writing anything. Errors from the file and JSON layers pass through without prefixes.
 */
#include "config/window_state.h"

#include "config/files.h"
#include "core/log.h"

namespace odb::config {
namespace {

constexpr std::string_view kTarget = "app_lib::window_state";

}  // namespace

Result<std::filesystem::path> window_state_path() {
    auto folder = files::user_settings_folder();
    if (!folder)
        return fail("Could not determine config directory");
    TRY(files::create_folder_all(*folder));
    return *folder / "window_state.json";
}

namespace {

std::string debug_text(const WindowState& state) {
    return record::debug_form(state) + (state.maximized ? " (maximized)" : "");
}

// The record, and "maximized" where the file says true (any other value is
// a key the record's reader ignores).
Result<WindowState> read_state(const std::filesystem::path& path) {
    auto text = TRY(files::read_text_file(path));
    auto state = TRY(record::read_json_text<WindowState>(text));
    // The text is parsed a second time as plain JSON because maximized is no traits field; a
    // missing or non-boolean value leaves it false.
    auto value = TRY(record::parse_json(text));
    if (auto found = value.find("maximized"); found != value.end() && found->is_boolean())
        state.maximized = found->get<bool>();
    return state;
}

}  // namespace

std::string window_state_to_json(const WindowState& state) {
    auto json = record::to_json(state);
    // The key is written only when true, so an unmaximized window gives a file with just the four
    // fields.
    if (state.maximized)
        json["maximized"] = true;
    return json.dump(2);
}

Result<WindowState> saved_window_state() {
    auto path = TRY(window_state_path());
    if (!files::entry_exists(path))
        return WindowState{};
    return read_state(path);
}

Result<WindowState> load_window_state() {
    auto path = TRY(window_state_path());
    if (!files::entry_exists(path)) {
        log::info(kTarget, "No window state file found, using defaults");
        return WindowState{};
    }
    auto state = TRY(read_state(path));
    log::info(kTarget, "Loaded window state: {}", debug_text(state));
    return state;
}

Result<void> write_window_state(const WindowState& state) {
    auto path = TRY(window_state_path());
    TRY(files::save_file(path, window_state_to_json(state)));
    log::info(kTarget, "Saved window state: {}", debug_text(state));
    return {};
}

}  // namespace odb::config
