/*
 * Runs the two update commands on top of Updater. check_for_updates builds an updater, checks
 * once, and returns either "null" or a JSON object as text. install_update builds a new updater,
 * checks again, downloads and installs through it while logging progress, then calls the restart
 * hook. Each failure becomes an error whose message begins with the step that failed.
 */
#include "shell/updater/update_flow.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"

namespace odb::updater {
namespace {

constexpr char kTarget[] = "app_lib";

std::string update_info_json(const Update& update) {
    // ordered_json keeps the keys in the order they are written.
    nlohmann::ordered_json info;
    info["current_version"] = update.current_version;
    info["new_version"] = update.version;
    // Missing notes become a JSON null rather than an absent key.
    info["body"] = update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr);
    return info.dump();
}

}  // namespace

Result<std::string> check_for_updates(const UpdaterSettings& settings) {
    auto updater = Updater::create(settings);
    if (!updater)
        return fail(fmt::format("Failed to get updater: {}", updater.error().message()));
    auto update = updater->check();
    if (!update) {
        std::string text = fmt::format("Failed to check for updates: {}", update.error().message());
        log::error(kTarget, "{}", text);
        return fail(text);
    }
    if (!*update) {
        log::info(kTarget, "No update available");
        // The literal JSON null, returned as the reply text.
        return std::string("null");
    }
    log::info(kTarget, "Update available: {} -> {}", (*update)->current_version, (*update)->version);
    return update_info_json(**update);
}

Result<void> install_update(const UpdaterSettings& settings, const RestartHook& restart) {
    auto updater = Updater::create(settings);
    if (!updater)
        return fail(fmt::format("Failed to get updater: {}", updater.error().message()));
    auto update = updater->check();
    if (!update)
        return fail(fmt::format("Failed to check for updates: {}", update.error().message()));
    // The server may have changed since the check command; this fresh answer decides.
    if (!*update)
        return fail("No update available");
    log::info(kTarget, "Installing update: {}", (*update)->version);

    // One line per percent at most, of the announced total or else of the
    // limit, so the log grows with 100, not with the pieces; the last piece
    // always has its line.
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> announced;
    std::optional<std::uint64_t> logged_step;
    bool last_logged = false;
    auto log_progress = [&] {
        log::info(kTarget, "Downloaded {} of {}", downloaded,
                  announced ? fmt::format("Some({})", *announced) : std::string("None"));
    };
    auto on_piece = [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        announced = total;
        // max with 1 keeps an announced total of 0 from dividing by zero; without a total, the
        // package limit is the scale.
        std::uint64_t whole = std::max<std::uint64_t>(total.value_or(settings.package_limit), 1);
        // For example, with a total of 1000 and pieces of 7 bytes: 7 → step 0, logged as the
        // first; 14 → 1, logged; 21 → 2, logged; 28 → 2, not logged.
        auto step = static_cast<std::uint64_t>(static_cast<long double>(downloaded) * 100 / whole);
        last_logged = !logged_step || step > *logged_step;
        if (last_logged) {
            logged_step = step;
            log_progress();
        }
    };
    auto on_finish = [&] {
        // The final count is logged only when the last piece skipped its line, so it never appears
        // twice.
        if (downloaded > 0 && !last_logged)
            log_progress();
        log::info(kTarget, "Download finished, installing...");
    };
    if (auto installed = updater->download_and_install(**update, on_piece, on_finish); !installed)
        return fail(fmt::format("Failed to install update: {}", installed.error().message()));

    log::info(kTarget, "Update installed, restarting...");
    // The hook is meant to end the process; if it returns success, the empty result below is
    // returned.
    if (auto restarted = restart(); !restarted)
        return fail(fmt::format("Failed to restart: {}", restarted.error().full_text()));
    return {};
}

}  // namespace odb::updater
