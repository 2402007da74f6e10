#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace odb {

// Runs the body of a callback that C code calls (GLib, GTK, WebKit, libsoup,
// libmosquitto, PulseAudio, curl): an exception must never unwind into a C
// frame, so it is logged under `where` and dropped.
template <class Body>
void guarded(std::string_view where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        try {
            log::error("app_lib", "{}: {}", where, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log::error("app_lib", "{}: unknown exception", where);
        } catch (...) {
        }
    }
}

// The same for a callback that returns a value to C: `fallback` when the body throws.
template <class T, class Body>
T guarded_value(std::string_view where, T fallback, Body&& body) noexcept {
    T value = fallback;
    guarded(where, [&] { value = std::forward<Body>(body)(); });
    return value;
}

}  // namespace odb
