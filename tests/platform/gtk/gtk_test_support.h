#pragma once

// What the tests that run a GTK shell on their private X server share.
#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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

// Runs the main loop until everything queued on it so far has been handled:
// an idle source of the lowest priority runs only once nothing else is due.
inline bool settle() {
    auto idle = std::make_shared<bool>(false);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) {
            **static_cast<std::shared_ptr<bool>*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<bool>(idle), [](gpointer data) { delete static_cast<std::shared_ptr<bool>*>(data); });
    return pump_until([&] { return *idle; });
}

struct ScriptResult {
    bool finished = false;
    bool ok = false;
    std::string json;  // the value as JSON, or the error text
};

// Runs an async function body in the page's main world and waits for the
// promise it returns.
inline ScriptResult run_in_page(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
            out->finished = true;
            if (!value) {
                out->json = error ? error->message : "";
                g_clear_error(&error);
                return;
            }
            out->ok = true;
            if (jsc_value_is_undefined(value)) {
                out->json = "undefined";
            } else {
                g_autofree char* json = jsc_value_to_json(value, 0);
                out->json = json ? json : "";
            }
            g_object_unref(value);
        },
        &result);
    EXPECT_TRUE(pump_until([&] { return result.finished; })) << body;
    return result;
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
