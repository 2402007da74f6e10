#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/shell.h"

namespace odb::platform {

// How a headless run is set up; main.cpp fills it from the command line
// (headless_options_from_arguments) and may adjust it.
struct HeadlessOptions {
    // 0: any free port. The server listens on 127.0.0.1 only.
    std::uint16_t bridge_port = 0;
    // Receives {"url":"http://127.0.0.1:PORT","token":"TOKEN"} once the
    // server listens (mode 0600: it holds the token). Empty: no file.
    std::filesystem::path bridge_file;
    // nullopt: the shell reports no primary monitor.
    std::optional<Monitor> primary_monitor;
    // nullopt: the defaults (the executable's folder, app_data_folder(),
    // log_folder()).
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::filesystem::path> log_dir;
};

// "WIDTHxHEIGHT" or "WIDTHxHEIGHT@SCALE" in physical pixels ("1920x1080@1.25"):
// a monitor at (0, 0) whose work area is the whole monitor.
Result<Monitor> parse_monitor_option(std::string_view text);

// "X,Y,WIDTHxHEIGHT" in physical pixels ("0,0,1920x1040"); it must lie
// inside `monitor`.
Result<PhysicalRect> parse_work_area_option(std::string_view text, const Monitor& monitor);

// Picks the headless options out of the program's arguments and ignores
// every other one:
//   --bridge-port N, --bridge-file PATH (also as --name=value),
//   --monitor WIDTHxHEIGHT[@SCALE] or --monitor none (default 1920x1080@1),
//   --work-area X,Y,WIDTHxHEIGHT (default: the whole monitor).
Result<HeadlessOptions> headless_options_from_arguments(const std::vector<std::string>& arguments);

// The shell without a display: windows are records, the tray is a menu
// record, and pages and scripts reach the core over HTTP on 127.0.0.1
// (docs/bridge.md, "Headless transport").
class HeadlessShell final : public Shell {
public:
    // Starts listening and writes the bridge file. Call on the thread that
    // will call run(): it becomes the main thread.
    static Result<std::unique_ptr<HeadlessShell>> create(AppDescription description, HeadlessOptions options);
    ~HeadlessShell() override;
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    // The bridge's address ("http://127.0.0.1:PORT") and its token.
    std::string bridge_url() const;
    std::string bridge_token() const;
    std::uint16_t bridge_port() const;

protected:
    int run_impl(std::function<Result<void>()> setup) override;
    void exit_impl(int code) override;
    Result<void> restart_impl() override;
    void post_impl(std::function<void()> task) override;

    Result<void> create_window_impl(const WindowOptions& options) override;
    bool has_window_impl(const std::string& label) override;
    std::vector<std::string> window_labels_impl() override;
    Result<void> show_window_impl(const std::string& label) override;
    Result<void> hide_window_impl(const std::string& label) override;
    Result<void> minimize_window_impl(const std::string& label) override;
    Result<void> focus_window_impl(const std::string& label) override;
    Result<void> close_window_impl(const std::string& label) override;
    Result<void> request_close_impl(const std::string& label) override;
    Result<void> toggle_maximize_impl(const std::string& label) override;
    Result<void> set_position_impl(const std::string& label, PhysicalPosition position) override;
    Result<void> set_size_impl(const std::string& label, PhysicalSize inner_size) override;
    Result<PhysicalPosition> outer_position_impl(const std::string& label) override;
    Result<PhysicalSize> inner_size_impl(const std::string& label) override;
    Result<PhysicalSize> outer_size_impl(const std::string& label) override;
    Result<double> scale_factor_impl(const std::string& label) override;
    Result<bool> is_maximized_impl(const std::string& label) override;
    std::optional<Monitor> current_monitor_impl(const std::string& label) override;
    Result<void> start_drag_impl(const std::string& label, std::optional<ResizeDirection> direction) override;
    std::optional<Monitor> primary_monitor_impl() override;
    std::vector<Monitor> monitors_impl() override;
    bool has_tray_impl() override;
    Result<void> set_tray_menu_impl(const std::vector<TrayMenuItem>& items) override;
    bool page_open_impl(const std::string& label) override;
    void emit_impl(const std::optional<std::string>& label, const std::string& event,
                   const std::string& payload_json) override;
    Result<std::filesystem::path> resource_dir_impl() override;
    Result<std::filesystem::path> app_data_dir_impl() override;
    Result<std::filesystem::path> log_dir_impl() override;

public:
    struct State;

private:
    explicit HeadlessShell(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace odb::platform
