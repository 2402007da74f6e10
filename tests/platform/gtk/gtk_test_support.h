#pragma once

// What the tests that run a GTK shell on their private X server share.
#include <glib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_shell.h"

namespace odb::testing {

// Runs the main loop until `done` holds; false after the time limit, which
// only bounds a failing run.
template <class Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A shell made as the program makes it, with an argument list of one name.
inline Result<std::unique_ptr<platform::GtkShell>> make_test_shell(platform::AppDescription description = {},
                                                                   platform::GtkShellOptions options = {}) {
    static char name[] = "odb_gtk_test";
    static char* args[] = {name, nullptr};
    int argc = 1;
    char** argv = args;
    return platform::GtkShell::create(std::move(description), argc, argv, std::move(options));
}

}  // namespace odb::testing
