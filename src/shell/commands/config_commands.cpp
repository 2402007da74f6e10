/*
 * Serves the settings window's commands: loading and saving config.toml and settings.toml, reading
 * the link's log lines and connection status, reading the desktop accent colour, and opening web
 * addresses. Each handler returns the JSON reply text, or a failure whose message becomes the
 * reply. update_app_settings keeps the autostart entry in step with the settings file under one
 * lock. open_external hands an address to the desktop only after check_external_address has passed
 * it.
 */
#include "shell/commands/config_commands.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/application.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/json.h"
#include "core/log.h"
#include "ha/status_forwarder.h"
#include "platform/accent_color.h"
#include "platform/folders.h"
#include "platform/open_uri.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";

// The log says why, so that the user can mend the file; a refused save's
// reply says it too (as settings.toml's does), a refused load's does not.
void log_cause(const Error& error) { log::error(kTarget, "{}", error.full_text()); }

// A load failure is logged with its full text but answered with the short message only.
Result<std::string> get_config(app::Application&, const app::Arguments&) {
    auto config = config::load_config();
    if (!config) {
        log_cause(config.error());
        return fail(fmt::format("Failed to load config: {}", config.error().message()));
    }
    return config::config_to_json(*config);
}

Result<std::string> update_config(app::Application& app, const app::Arguments& arguments) {
    auto config = TRY(arguments.read<config::Config>("config", config::config_from_json));
    // The save's full text goes into the reply, so the user sees why the file was refused.
    if (auto saved = config::save_config(config); !saved) {
        log_cause(saved.error());
        return fail(fmt::format("Failed to save config: {}", saved.error().full_text()));
    }
    // The event is emitted only after the file is written, so a failed emit answers with a failure
    // although the new config is already saved.
    if (auto emitted = app.shell().emit("config-changed", app::kJsonNull); !emitted)
        return fail(fmt::format("Failed to emit config change: {}", emitted.error().message()));
    log::info(kTarget, "Config updated successfully");
    return app::kJsonNull;
}

Result<std::string> get_app_settings(app::Application&, const app::Arguments&) {
    auto settings = config::load_settings();
    // The error is passed on unchanged, with no prefix and no log line.
    if (!settings)
        return std::unexpected(settings.error());
    return config::app_settings_to_json(*settings);
}

}  // namespace

namespace {

Result<std::string> executable_text() {
    auto executable = platform::executable_path();
    if (!executable)
        return fail(fmt::format("Failed to get exe path: {}", executable.error().message()));
    auto path_text = executable->string();
    // A path that is not valid UTF-8 is refused before it can reach the autostart entry.
    if (!g_utf8_validate(path_text.data(), static_cast<gssize>(path_text.size()), nullptr))
        return fail("Failed to convert exe path to string");
    return path_text;
}

}  // namespace

Result<void> apply_autostart(bool enabled) { return config::set_autostart(enabled, TRY(executable_text())); }

Result<void> follow_program_in_autostart() { return config::follow_program_in_autostart(TRY(executable_text())); }

namespace {

Result<std::string> update_app_settings(app::Application&, const app::Arguments& arguments) {
    auto settings = TRY(arguments.read<config::AppSettings>("settings", config::app_settings_from_json));
    // The autostart entry and settings.toml change together: two updates at
    // once must not leave the entry of one beside the file of the other.
    static std::mutex update_mutex;
    // The lock is held across both steps below, and the function-local static mutex is the same
    // one for every call.
    std::lock_guard lock(update_mutex);
    // The autostart entry is changed first, so when that step fails, settings.toml is left as it
    // was.
    TRY(apply_autostart(settings.auto_start));
    TRY(config::save_settings(settings));
    log::info(kTarget, "Settings updated successfully");
    return app::kJsonNull;
}

Result<std::string> get_logs(Shared<std::vector<std::string>>& logs) {
    auto lines = logs.snapshot();
    // The lines become a compact JSON array of strings.
    return to_compact_json(OrderedJson(lines));
}

Result<std::string> get_connection_status(Shared<ha::ConnectionStatus>& connection_status) {
    return ha::connection_status_json(connection_status.snapshot());
}

Result<std::string> get_system_accent_color(app::Application&, const app::Arguments&) {
    auto color = platform::read_accent_color();
    if (!color) {
        // A missing source and an unreadable value get different prefixes, and both keep the
        // reader's message.
        if (color.error().kind == platform::AccentColorError::Kind::no_source)
            return fail(fmt::format("Failed to open registry key: {}", color.error().message));
        return fail(fmt::format("Failed to read AccentColor: {}", color.error().message));
    }
    return to_compact_json(OrderedJson(accent_color_text(*color)));
}

Result<std::string> open_external(app::Application&, const app::Arguments& arguments) {
    auto url = TRY(arguments.get<std::string>("url"));
    auto opened = check_external_address(url);
    // The handler is called only for an address the check passed, and either failure gets the same
    // reply prefix.
    if (opened)
        opened = platform::open_uri_with_default_handler(url);
    if (!opened)
        return fail(fmt::format("Failed to open URL: {}", opened.error().message()));
    return app::kJsonNull;
}

}  // namespace

std::string accent_color_text(std::uint32_t value) {
    // Red is the lowest byte, so 0x00332211 gives "#112233"; the top byte is dropped.
    return fmt::format("#{:02x}{:02x}{:02x}", value & 0xff, (value >> 8) & 0xff, (value >> 16) & 0xff);
}

Result<void> check_external_address(const std::string& url) {
    // The handler receives a C string: a NUL would cut off what was checked,
    // and other control characters have no place in an address.
    if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return fail("the address holds control characters");
    // A text with no scheme at all, such as "example.com", yields null and is refused.
    g_autofree char* scheme = g_uri_parse_scheme(url.c_str());
    if (!scheme)
        return fail(fmt::format("not a web address: {}", url));
    // The scheme is lowered first, so "HTTPS:" passes as https.
    g_autofree char* lower = g_ascii_strdown(scheme, -1);
    if (std::string_view(lower) != "http" && std::string_view(lower) != "https")
        return fail(fmt::format("only http and https addresses are opened, not {}", lower));
    // A full parse is needed to reach the host, and an address that g_uri_parse rejects is
    // refused.
    g_autoptr(GUri) parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed)
        return fail(fmt::format("not a web address: {}", url));
    const char* host = g_uri_get_host(parsed);
    if (!host || !*host)
        return fail(fmt::format("the address names no host: {}", url));
    return {};
}

void register_config_commands(app::CommandRegistry& registry, const ha::HaShared& link) {
    using app::Dispatch;
    registry.add("get_config", Dispatch::task, get_config);
    registry.add("update_config", Dispatch::task, update_config);
    registry.add("get_app_settings", Dispatch::task, get_app_settings);
    registry.add("update_app_settings", Dispatch::task, update_app_settings);
    // These lambdas capture the link's handles themselves, so the two commands never read the
    // application's state.
    registry.add("get_logs", Dispatch::task,
                 [logs = link.logs](app::Application&, const app::Arguments&) { return get_logs(*logs); });
    registry.add("get_connection_status", Dispatch::task,
                 [status = link.connection_status](app::Application&, const app::Arguments&) {
                     return get_connection_status(*status);
                 });
    // The last two commands are registered direct, and all the others run as tasks.
    registry.add("get_system_accent_color", Dispatch::direct, get_system_accent_color);
    registry.add("open_external", Dispatch::direct, open_external);
}

}  // namespace odb::shell
