/*
 * Asks a running PipeWire server for its version through a one-off client: a private main loop,
 * context and core connection, each owned by a unique_ptr with its destroy function. A sync is
 * sent, and the loop runs until the matching done event, a core error or a one-shot timer quits
 * it, while the info event stores the version. An empty version afterwards becomes an
 * unreachable-kind error carrying any stored error text.
 */
#include "platform/pipewire_server.h"

#include <memory>

#include <pipewire/pipewire.h>

namespace odb::platform {
namespace {

struct Query {
    pw_main_loop* loop = nullptr;
    std::string version;
    std::string error;
    int pending = 0;
};

}  // namespace

Result<std::string> pipewire_server_version(std::chrono::milliseconds limit) {
    pw_init(nullptr, nullptr);
    std::unique_ptr<pw_main_loop, decltype(&pw_main_loop_destroy)> loop(pw_main_loop_new(nullptr),
                                                                         &pw_main_loop_destroy);
    if (!loop)
        return fail("Cannot make a PipeWire loop");
    std::unique_ptr<pw_context, decltype(&pw_context_destroy)> context(
        pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0), &pw_context_destroy);
    if (!context)
        return fail("Cannot make a PipeWire context");
    std::unique_ptr<pw_core, decltype(&pw_core_disconnect)> core(pw_context_connect(context.get(), nullptr, 0),
                                                                   &pw_core_disconnect);
    if (!core)
        return std::unexpected(Error(ErrorKind::unreachable, "No PipeWire server answers"));

    Query query;
    query.loop = loop.get();
    // Captureless lambdas convert to the plain function pointers the event table holds, so the
    // table can be a static constant.
    static constexpr pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* data, const pw_core_info* info) {
            if (info && info->version)
                static_cast<Query*>(data)->version = info->version;
        };
        e.done = [](void* data, std::uint32_t id, int seq) {
            auto* q = static_cast<Query*>(data);
            // seq is the number pw_core_sync returned below, so only the answer to this sync ends
            // the loop.
            if (id == PW_ID_CORE && seq == q->pending)
                pw_main_loop_quit(q->loop);
        };
        e.error = [](void* data, std::uint32_t id, int, int, const char* message) {
            auto* q = static_cast<Query*>(data);
            if (id == PW_ID_CORE) {
                q->error = message ? message : "PipeWire server error";
                pw_main_loop_quit(q->loop);
            }
        };
        return e;
    }();
    spa_hook listener{};
    // The listener is added before the sync is sent, so the done event cannot be missed.
    pw_core_add_listener(core.get(), &listener, &events, &query);
    query.pending = pw_core_sync(core.get(), PW_ID_CORE, 0);

    auto* timer = pw_loop_add_timer(
        pw_main_loop_get_loop(loop.get()),
        [](void* data, std::uint64_t) {
            auto* q = static_cast<Query*>(data);
            q->error = "The PipeWire server did not answer in time";
            pw_main_loop_quit(q->loop);
        },
        &query);
    timespec value{};
    // Example: 1500 ms gives 1 s and 500,000,000 ns.
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_nsec = static_cast<long>(limit.count() % 1000) * 1'000'000;
    // A zero interval makes the timer fire once; false makes the value relative to now.
    timespec none{};
    pw_loop_update_timer(pw_main_loop_get_loop(loop.get()), timer, &value, &none, false);
    pw_main_loop_run(loop.get());
    // The timer and listener refer to query and are removed before the core, context and loop are
    // destroyed.
    pw_loop_destroy_source(pw_main_loop_get_loop(loop.get()), timer);
    spa_hook_remove(&listener);
    if (query.version.empty())
        return std::unexpected(
            Error(ErrorKind::unreachable, query.error.empty() ? "The PipeWire server gave no version" : query.error));
    return query.version;
}

}  // namespace odb::platform
