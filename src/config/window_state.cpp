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

std::string window_state_to_json(const WindowState& state) { return record::to_json(state).dump(2); }

Result<WindowState> load_window_state() {
    auto path = TRY(window_state_path());
    if (!files::entry_exists(path)) {
        log::info(kTarget, "No window state file found, using defaults");
        return WindowState{};
    }
    auto text = TRY(files::read_text_file(path));
    auto state = TRY(record::read_json_text<WindowState>(text));
    log::info(kTarget, "Loaded window state: {}", record::debug_form(state));
    return state;
}

Result<void> write_window_state(const WindowState& state) {
    auto path = TRY(window_state_path());
    TRY(files::save_file(path, window_state_to_json(state)));
    log::info(kTarget, "Saved window state: {}", record::debug_form(state));
    return {};
}

}  // namespace odb::config
