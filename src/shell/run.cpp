#include "shell/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/application.h"
#include "core/log.h"
#include "core/runtime.h"
#include "platform/accent_color.h"
#include "platform/folders.h"
#include "platform/freed_memory.h"
#include "platform/glib/main_thread.h"
#include "platform/glib/unix_signals.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/headless/headless_shell.h"
#include "platform/run_lock.h"
#include "platform/single_instance.h"
#include "shell/command_line.h"
#include "shell/router.h"
#include "shell/setup.h"
#include "shell/shutdown.h"
#include "shell/tray_and_windows.h"

namespace odb::shell {
namespace {

constexpr char kTarget[] = "app_lib";

std::string working_folder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

// `before_restart` runs the program's ending (set once the application
// exists), then lets the new start take the single-instance guard.
platform::AppDescription describe_application(platform::SingleInstance* guard,
                                              std::shared_ptr<std::function<void()>> ending) {
    platform::AppDescription description;
    description.windows.push_back(main_window_options());
    if (auto executable = platform::executable_path())
        description.tray_icon = executable->parent_path() / "icons" / "32x32.png";
    description.before_restart = [guard, ending] {
        if (*ending)
            (*ending)();
        if (guard)
            guard->release();
    };
    return description;
}

Result<std::unique_ptr<platform::Shell>> create_shell(bool headless, platform::AppDescription description,
                                                      const std::vector<std::string>& arguments, int& argc,
                                                      char**& argv) {
    if (headless) {
        auto options = TRY(platform::headless_options_from_arguments(arguments));
        return TRY(platform::HeadlessShell::create(std::move(description), std::move(options)));
    }
    return TRY(platform::GtkShell::create(std::move(description), argc, argv));
}

}  // namespace

int run(int argc, char** argv, UpdateDeployment updates) {
    platform::give_large_blocks_back_when_freed();
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    // Before the guard: asking for the options must not reach a running instance.
    if (asks_for_help(arguments)) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    bool headless = std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();

    // Before the guards: a start they end says why in the log file too.
    if (auto folder = platform::log_folder())
        log::init(*folder);
    // Started from a menu or at login nobody reads the output: a desktop
    // start that ends here also says why on screen, as a failed setup does.
    auto refuse = [&](const Error& why) {
        log::error(kTarget, "{}", why.full_text());
        if (!headless)
            platform::GtkShell::show_refused_start(why, main_window_options().title, argc, argv);
        return 1;
    };

    // One guard for both shells: two runs of one user would share every
    // camera and data file. A second start, desktop or headless, hands over
    // to the running one (which shows its main window) and ends here.
    std::unique_ptr<platform::SingleInstance> guard;
    if (auto socket = platform::SingleInstance::default_socket_path()) {
        auto acquired = platform::SingleInstance::acquire(*socket, arguments, working_folder());
        if (acquired && (*acquired)->role() == platform::SingleInstance::Role::secondary)
            return 0;
        // Two full instances would share every file and device: never run
        // beside one that holds the guard, even when it cannot answer.
        if (acquired && (*acquired)->role() == platform::SingleInstance::Role::held_elsewhere) {
            auto why = (*acquired)->hand_over_failure();
            return refuse(Error(fmt::format(
                "Another instance is running but did not take over this start, which ends here: {}",
                why ? why->message() : "no answer")));
        }
        if (acquired)
            guard = std::move(*acquired);
        else
            log::warn(kTarget, "Single-instance guard unavailable: {}", acquired.error().message());
    }

    // The socket is the runtime folder's, which a run started with another
    // environment or in namespaces of its own may not see; the lock on the
    // data folder every such run sees. Without it no start goes on.
    auto run_lock = std::make_shared<std::optional<platform::RunLock>>();
    if (auto path = platform::default_run_lock_path()) {
        auto taken = platform::RunLock::take(*path);
        if (!taken)
            return refuse(Error(fmt::format("The lock on the data folder {} could not be taken; this start ends here",
                                            path->parent_path().string()),
                                taken.error()));
        for (const auto& note : taken->notes())
            log::warn(kTarget, "{}", note);
        if (taken->state() == platform::RunLock::State::taken_elsewhere)
            return refuse(Error(fmt::format("Another run of the program uses the data folder {}; this start ends here",
                                            path->parent_path().string())));
        run_lock->emplace(std::move(*taken));
    } else {
        // No data folder of its own to share (no home folder).
        log::warn(kTarget, "Run lock unavailable: {}", path.error().message());
    }

    auto ending = std::make_shared<std::function<void()>>();
    auto shell = create_shell(headless, describe_application(guard.get(), ending), arguments, argc, argv);
    if (!shell) {
        log::error(kTarget, "Failed to start the desktop shell: {}", shell.error().message());
        return 1;
    }

    // Read without waiting, so the accent colour command never blocks on D-Bus.
    platform::watch_accent_color();

    // Never destroyed: tasks may still be running when the process ends.
    auto* runtime = new Runtime();
    auto* app = new app::Application(**shell, *runtime);
    app->manage(std::make_shared<UpdateDeployment>(std::move(updates)));
    *ending = [app] { (void)shut_down(*app); };
    platform::glib::on_termination_signals([app] {
        log::info(kTarget, "Termination signal received");
        end_program(*app, 0);
    });
    // Commands read what setup registers: none runs before setup has
    // returned, and none after a failed one.
    enum class Start { running_setup, ready, failed };
    auto* start = new std::atomic<Start>(Start::running_setup);
    (*shell)->set_command_handler([app, start](platform::Invocation call) {
        if (Start now = start->load(); now != Start::ready) {
            call.reject(now == Start::failed ? "The application failed to start" : "The application is still starting");
            return true;
        }
        return invoke_router(*app, std::move(call));
    });
    auto listeners = register_window_event_listeners(*app);
    if (guard)
        guard->set_handler([app](const std::vector<std::string>& second_arguments, const std::string& folder) {
            on_second_instance(*app, second_arguments, folder);
        });

    int code = (*shell)->run([app, start, listeners, guard = guard.get(), run_lock] {
        auto done = setup_app(*app);
        start->store(done ? Start::ready : Start::failed);
        // Nothing of a failed start is reported after its fatal line. While
        // its dialog waits, a new start (the file mended) runs on its own
        // instead of handing over to this one.
        if (!done) {
            for (auto id : listeners)
                app->shell().remove_window_event_listener(id);
            if (guard)
                guard->release();
            if (*run_lock)
                (*run_lock)->release();
        }
        return done;
    });
    // The services were stopped on the way here; pool tasks end with the process.
    std::fflush(stdout);
    ::_exit(code);
}

}  // namespace odb::shell
