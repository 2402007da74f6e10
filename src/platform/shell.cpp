/*
 * Lets any thread drive the desktop shell while every window, tray and monitor hook (the *_impl
 * methods) runs on the GLib main thread. A call from another thread posts its work through
 * post_impl, registers itself in Front::waiting and blocks on a PendingCall until the main thread
 * answers it. Once run() returns, mark_stopped() releases each waiting caller with the stopped
 * answer. request() posts work without waiting and finds the shell through a weak pointer that
 * forget_queued_work() clears. Handlers and listeners are copied under the mutex and called
 * outside it, so they may register, remove or replace handlers while they run.
 */
#include "platform/shell.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/guarded.h"
#include "core/json_scan.h"
#include "core/log.h"
#include "platform/glib/main_thread.h"

namespace odb::platform {
namespace {

// The target under which failed fire-and-forget window requests are logged at debug level.
constexpr std::string_view kLogTarget = "shell";

// True for Result<T> types, whose error_type is Error; picks which shape of stopped answer a call
// gets.
template <class R>
concept ResultType = requires { typename R::error_type; } && std::is_same_v<typename R::error_type, Error>;

// What a call gives once the loop has stopped.
template <class R>
R stopped_answer() {
    // A Result gets the shell_stopped() error; any other R is value-initialised, so after the stop
    // has_window() gives false, window_labels() an empty list and primary_monitor() none.
    if constexpr (ResultType<R>)
        return R(std::unexpected(shell_stopped()));
    else
        return R{};
}

// One call from another thread waiting for the main thread. Whoever claims it
// first answers it: the main thread with the task's value, or the stop with
// the stopped answer (the task then never runs).
template <class R>
struct PendingCall {
    // Guards `claimed` and `value`; `answered` is waited on under it.
    std::mutex mutex;
    std::condition_variable answered;
    bool claimed = false;
    std::optional<R> value;

    // Only the first claim returns true, since exchange sets the flag and returns its old value.
    // The stop's release and the main thread's task both claim before answering, so exactly one of
    // them answers and wait() sees a single value.
    bool claim() {
        std::lock_guard lock(mutex);
        return !std::exchange(claimed, true);
    }
    // Stores the answer and wakes the waiter; called only by whoever won the claim.
    void answer(R result) {
        std::lock_guard lock(mutex);
        value.emplace(std::move(result));
        answered.notify_all();
    }
    // Blocks until some answer is stored, then moves it out, so each call is waited on once.
    R wait() {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return value.has_value(); });
        return std::move(*value);
    }
};

// A window-event listener: `label` is an exact window label, or a prefix when `prefix` is set.
struct Listener {
    Shell::ListenerId id;
    std::string label;
    bool prefix;
    WindowEventListener callback;

    // With prefix set, "camera-" matches "camera-2" and "camera-"; without it, "main" matches only
    // "main".
    bool matches(const std::string& window) const { return prefix ? window.starts_with(label) : window == label; }
};

}  // namespace

Error window_not_found(std::string_view label) { return Error(fmt::format("Window {} not found", label)); }
Error command_not_found(std::string_view command) {
    return Error(fmt::format("Command {} not found", command));
}
Error shell_stopped() { return Error("The shell has stopped"); }

// State shared by every thread: all of it is guarded by `mutex` except `stopped`, which is atomic
// so that fast paths can read it without the lock.
struct Shell::Front {
    std::mutex mutex;
    CommandHandler command_handler;
    TrayClickHandler tray_click;
    TrayMenuHandler tray_menu;
    std::vector<std::shared_ptr<const Listener>> listeners;
    // Listener ids start at 1 and only count up, so a removed id is never handed out again.
    ListenerId next_listener = 1;

    std::atomic<bool> stopped = false;
    // Keys `waiting`, one per blocked on_main call; its entry is erased once that call has its
    // answer.
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, std::function<void()>> waiting;  // what the stop does to each

    // Work queued for the main thread finds the shell through this, and
    // nothing once the shell is going.
    std::shared_ptr<Shell*> alive;
};

// `alive` points back at this Shell; request() hands out weak copies so posted work can tell
// whether the shell still exists.
Shell::Shell() : front_(std::make_unique<Front>()) { front_->alive = std::make_shared<Shell*>(this); }

Shell::~Shell() = default;

// After this reset, request() tasks still in the main loop fail to lock their weak pointer and
// return without touching the shell.
void Shell::forget_queued_work() {
    std::lock_guard lock(front_->mutex);
    front_->alive.reset();
}

// --- calls on the main thread ------------------------------------------------

template <class F>
auto Shell::on_main(F&& task) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // Already on the main thread, the task runs in place; posting it and waiting would wait on
    // this very thread forever.
    if (glib::on_main_thread())
        return task();
    // After the stop nothing answers posted work, so the stopped answer is given at once.
    if (front_->stopped)
        return stopped_answer<R>();
    // Shared, because the stop's release closure and the posted task each hold the call and may
    // run after this frame has returned.
    auto call = std::make_shared<PendingCall<R>>();
    std::uint64_t id = 0;
    {
        std::lock_guard lock(front_->mutex);
        id = front_->next_call++;
        // Registered first so that mark_stopped() can answer this caller if the main loop ends
        // before the task runs.
        front_->waiting.emplace(id, [call] {
            if (call->claim())
                call->answer(stopped_answer<R>());
        });
    }
    // The stop may have come between the first look and the registration.
    if (front_->stopped && call->claim())
        call->answer(stopped_answer<R>());
    // The task is only touched by a claim, made while this caller still waits.
    post_impl([call, &task] {
        // On the main thread the task runs only if the stop has not already answered this call.
        if (call->claim())
            call->answer(task());
    });
    // The entry is erased only after the answer. A stop that comes in between finds the call
    // already claimed, and its release does nothing.
    R result = call->wait();
    std::lock_guard lock(front_->mutex);
    front_->waiting.erase(id);
    return result;
}

// The window check and the operation run in one main-thread task, so no other main-thread work can
// close the window between the check and the operation. An empty label gives window_not_found
// without asking the hook.
template <class F>
auto Shell::on_window(const std::string& label, F&& operation) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    return on_main([&]() -> R {
        if (label.empty() || !has_window_impl(label))
            return R(std::unexpected(window_not_found(label)));
        return operation();
    });
}

// The registrations are copied under the lock and released outside it, because each release takes
// its call's own mutex. With `stopped` set under the lock, any call that registers later sees it
// on its second look and answers itself.
void Shell::mark_stopped() {
    std::map<std::uint64_t, std::function<void()>> waiting;
    {
        std::lock_guard lock(front_->mutex);
        front_->stopped = true;
        waiting = front_->waiting;
    }
    for (auto& [id, release] : waiting)
        release();
}

bool Shell::stopped() const { return front_->stopped; }

// --- handlers and listeners ----------------------------------------------------

void Shell::set_command_handler(CommandHandler handler) {
    // Replacing a handler affects only deliveries that start afterwards: each delivery copies the
    // handler under the lock first.
    std::lock_guard lock(front_->mutex);
    front_->command_handler = std::move(handler);
}

void Shell::set_tray_handlers(TrayClickHandler on_click, TrayMenuHandler on_menu) {
    std::lock_guard lock(front_->mutex);
    front_->tray_click = std::move(on_click);
    front_->tray_menu = std::move(on_menu);
}

// A listener for one window label exactly; the returned id is what remove_window_event_listener
// takes.
Shell::ListenerId Shell::on_window_event(std::string label, WindowEventListener listener) {
    std::lock_guard lock(front_->mutex);
    ListenerId id = front_->next_listener++;
    front_->listeners.push_back(std::make_shared<const Listener>(Listener{id, std::move(label), false, std::move(listener)}));
    return id;
}

Shell::ListenerId Shell::on_window_events_with_prefix(std::string prefix, WindowEventListener listener) {
    std::lock_guard lock(front_->mutex);
    ListenerId id = front_->next_listener++;
    front_->listeners.push_back(std::make_shared<const Listener>(Listener{id, std::move(prefix), true, std::move(listener)}));
    return id;
}

// A listener already copied by a delivery in progress still gets that event; it stops receiving
// events from the next delivery on.
void Shell::remove_window_event_listener(ListenerId id) {
    std::lock_guard lock(front_->mutex);
    std::erase_if(front_->listeners, [id](const auto& listener) { return listener->id == id; });
}

// Calls every listener that matches `label`, in the order they were added, from a snapshot taken
// under the lock.
void Shell::deliver_window_event(const std::string& label, WindowEvent& event) {
    std::vector<std::shared_ptr<const Listener>> matching;
    {
        std::lock_guard lock(front_->mutex);
        for (const auto& listener : front_->listeners)
            if (listener->matches(label))
                matching.push_back(listener);
    }
    // A listener may add or remove listeners, or close windows.
    const std::string window = label;
    // Each call runs through guarded, named for its logs; the event itself is passed by reference,
    // so the listeners share it.
    for (const auto& listener : matching)
        guarded("window event listener", [&] { listener->callback(window, event); });
}

// True when the handler took the command, or when it did not finish (the rejection is then already
// sent). False when there is no handler or it returned false, and the caller then reports the
// command as not found.
bool Shell::deliver_invocation(Invocation call) {
    CommandHandler handler;
    {
        std::lock_guard lock(front_->mutex);
        handler = front_->command_handler;
    }
    // The name and the reject callback are copied first, because `call` is moved into the handler.
    const std::string name = call.command;
    auto reject = call.reject;
    bool known = false;
    bool returned = false;
    // `returned` becomes true only when the handler comes back normally, so it stays false if
    // guarded ends the body any other way.
    guarded("command handler", [&] {
        known = handler && handler(std::move(call));
        returned = true;
    });
    // A reply already given makes this later one a no-op.
    if (!returned)
        reject(fmt::format("Command {} failed", name));
    // A handler that returns false gives false; one that fails gives true, because it was rejected
    // rather than unknown.
    return known || !returned;
}

void Shell::deliver_tray_click() {
    TrayClickHandler handler;
    {
        std::lock_guard lock(front_->mutex);
        handler = front_->tray_click;
    }
    if (handler)
        guarded("tray click handler", handler);
}

void Shell::deliver_tray_menu(const std::string& item_id) {
    TrayMenuHandler handler;
    {
        std::lock_guard lock(front_->mutex);
        handler = front_->tray_menu;
    }
    if (handler)
        guarded("tray menu handler", [&] { handler(item_id); });
}

// --- the loop and the process ---------------------------------------------------

int Shell::run(std::function<Result<void>()> setup) {
    // mark_stopped() follows the loop's end, so every thread still blocked in on_main returns with
    // the stopped answer.
    int code = run_impl(std::move(setup));
    mark_stopped();
    return code;
}

// After the stop there is no loop left to leave, so the call is ignored.
void Shell::exit(int code) {
    if (!front_->stopped)
        exit_impl(code);
}

Result<void> Shell::restart() { return restart_impl(); }

void Shell::post(std::function<void()> task) { post_impl(std::move(task)); }

// --- windows ------------------------------------------------------------------------

Result<void> Shell::create_window(const WindowOptions& options) {
    // An empty label is refused before the hop to the main thread.
    if (options.label.empty())
        return fail("A window needs a label");
    // The duplicate check and the creation run in one main-thread task, so two threads that create
    // the same label cannot both pass the check.
    return on_main([&]() -> Result<void> {
        if (has_window_impl(options.label))
            return fail(fmt::format("A window with the label {} already exists", options.label));
        return create_window_impl(options);
    });
}

bool Shell::has_window(const std::string& label) {
    if (label.empty())
        return false;
    return on_main([&] { return has_window_impl(label); });
}

bool Shell::page_open(const std::string& label) {
    if (label.empty())
        return false;
    return on_main([&] { return page_open_impl(label); });
}

std::vector<std::string> Shell::window_labels() {
    return on_main([&] { return window_labels_impl(); });
}

Result<void> Shell::show_window(const std::string& label) {
    return on_window(label, [&] { return show_window_impl(label); });
}
Result<void> Shell::hide_window(const std::string& label) {
    return on_window(label, [&] { return hide_window_impl(label); });
}
Result<void> Shell::minimize_window(const std::string& label) {
    return on_window(label, [&] { return minimize_window_impl(label); });
}
Result<void> Shell::focus_window(const std::string& label) {
    return on_window(label, [&] { return focus_window_impl(label); });
}
Result<void> Shell::close_window(const std::string& label) {
    return on_window(label, [&] { return close_window_impl(label); });
}
Result<void> Shell::request_close(const std::string& label) {
    return on_window(label, [&] { return request_close_impl(label); });
}
Result<void> Shell::toggle_maximize(const std::string& label) {
    return on_window(label, [&] { return toggle_maximize_impl(label); });
}
Result<void> Shell::set_position(const std::string& label, PhysicalPosition position) {
    return on_window(label, [&] { return set_position_impl(label, position); });
}
Result<void> Shell::set_size(const std::string& label, PhysicalSize inner_size) {
    return on_window(label, [&] { return set_size_impl(label, inner_size); });
}
Result<PhysicalPosition> Shell::outer_position(const std::string& label) {
    return on_window(label, [&] { return outer_position_impl(label); });
}
Result<PhysicalSize> Shell::inner_size(const std::string& label) {
    return on_window(label, [&] { return inner_size_impl(label); });
}
Result<PhysicalSize> Shell::outer_size(const std::string& label) {
    return on_window(label, [&] { return outer_size_impl(label); });
}
Result<double> Shell::scale_factor(const std::string& label) {
    return on_window(label, [&] { return scale_factor_impl(label); });
}
Result<bool> Shell::is_maximized(const std::string& label) {
    return on_window(label, [&] { return is_maximized_impl(label); });
}
Result<std::optional<Monitor>> Shell::current_monitor(const std::string& label) {
    return on_window(label, [&]() -> Result<std::optional<Monitor>> { return current_monitor_impl(label); });
}

// Fire-and-forget: the caller never waits. The request is dropped after the stop or for an empty
// label, and a failure is only logged.
void Shell::request(const std::string& label, WindowRequest request) {
    if (front_->stopped || label.empty())
        return;
    // The weak copy is taken under the mutex because forget_queued_work() resets `alive` under the
    // same lock.
    std::weak_ptr<Shell*> alive;
    {
        std::lock_guard lock(front_->mutex);
        alive = front_->alive;
    }
    post_impl([alive, label, request] {
        auto shell_pointer = alive.lock();
        if (!shell_pointer)
            return;
        Shell& shell = **shell_pointer;
        // The window may have closed between posting and running, and then the request is dropped
        // silently.
        if (!shell.has_window_impl(label))
            return;
        namespace wr = window_request;
        // Each WindowRequest alternative maps to its *_impl call; the final else takes the one
        // alternative left, which carries `inner_size`.
        Result<void> done = std::visit(
            [&](const auto& operation) -> Result<void> {
                using Operation = std::decay_t<decltype(operation)>;
                if constexpr (std::is_same_v<Operation, wr::Show>)
                    return shell.show_window_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::Hide>)
                    return shell.hide_window_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::Minimize>)
                    return shell.minimize_window_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::Focus>)
                    return shell.focus_window_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::Close>)
                    return shell.close_window_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::ToggleMaximize>)
                    return shell.toggle_maximize_impl(label);
                else if constexpr (std::is_same_v<Operation, wr::Move>)
                    return shell.set_position_impl(label, operation.position);
                else
                    return shell.set_size_impl(label, operation.inner_size);
            },
            request);
        if (!done)
            log::debug(kLogTarget, "A request for window {} failed: {}", label, done.error().message());
    });
}

// --- a page's calls ---------------------------------------------------------------

void Shell::invoke_from_page(BridgeTransport transport, std::string command, std::string arguments,
                             std::string window_label, InvocationReply reply) {
    // Kept for the error texts, since `command` is moved into the invocation.
    const std::string name = command;
    // The handler answers through resolve or reject. resolve forwards text that json_scan accepts
    // and otherwise replies bad_reply; reject turns its text into a plain Error.
    Invocation invocation{
        .command = std::move(command),
        .arguments = std::move(arguments),
        .window_label = std::move(window_label),
        .resolve =
            [transport, name, reply](std::string json_text) {
                // Checked where it is given, and sent on as it is.
                if (json_scan::kind_of(json_text))
                    return reply(std::move(json_text));
                // The two bridges word it apart; pages and scripts read each as it is.
                reply(std::unexpected(Error(ErrorKind::bad_reply,
                                            transport == BridgeTransport::webkit
                                                ? fmt::format("Command {} gave a reply that is not JSON", name)
                                                : std::string("The command's reply is not valid JSON"))));
            },
        .reject = [reply](std::string error_text) { reply(std::unexpected(Error(std::move(error_text)))); },
    };
    // Unknown commands get a not_found error carrying the text of command_not_found().
    if (!deliver_invocation(std::move(invocation)))
        reply(std::unexpected(Error(ErrorKind::not_found, command_not_found(name).message())));
}

// --- a page's window operations ---------------------------------------------------

namespace {

enum class WindowOperation {
    start_drag,
    start_resize_drag,
    minimize,
    toggle_maximize,
    show,
    hide,
    focus,
    close_request,
    close,
    move,
    resize,
    outer_position,
    inner_size,
    scale_factor,
    open_file_dialog,
    relaunch,
};

// One row of the operation table: the name a page sends, and whether each bridge accepts it.
struct OperationName {
    std::string_view name;
    WindowOperation operation;
    bool webkit;  // carried by the WebKit bridge
    bool http;    // carried by the HTTP bridge
};

// Every operation a page may ask of its own window, and the bridges that
// carry it. The HTTP bridge has the file dialog and the restart as routes of
// their own (POST /dialog/open, /process/relaunch), and lets scripts close,
// move and resize a window as a desktop would.
constexpr OperationName kWindowOperations[] = {
    {"start-drag", WindowOperation::start_drag, true, true},
    {"start-resize-drag", WindowOperation::start_resize_drag, true, true},
    {"minimize", WindowOperation::minimize, true, true},
    {"toggle-maximize", WindowOperation::toggle_maximize, true, true},
    {"show", WindowOperation::show, true, true},
    {"hide", WindowOperation::hide, true, true},
    {"focus", WindowOperation::focus, true, true},
    {"close-request", WindowOperation::close_request, true, true},
    {"close", WindowOperation::close, false, true},
    {"move", WindowOperation::move, false, true},
    {"resize", WindowOperation::resize, false, true},
    {"outer-position", WindowOperation::outer_position, true, true},
    {"inner-size", WindowOperation::inner_size, true, true},
    {"scale-factor", WindowOperation::scale_factor, true, true},
    {"open-file-dialog", WindowOperation::open_file_dialog, true, false},
    {"relaunch", WindowOperation::relaunch, true, false},
};

// Where the two bridges word a window operation apart; pages and scripts
// read each bridge's texts as they are.
struct BridgeWording {
    // A format string whose single {} receives the operation name asked for.
    std::string_view unknown_operation;  // {}: the name asked for
    std::string_view direction_needed;
    // Only the WebKit bridge sets it.
    bool long_direction_names;  // "North" ... "SouthWest" as well as "n" ... "sw"
};

// Example: an unknown name "spin" reads "Unknown window operation spin" over WebKit and "Unknown
// window action spin" over HTTP.
constexpr BridgeWording wording_of(BridgeTransport transport) {
    if (transport == BridgeTransport::webkit)
        return {"Unknown window operation {}", "start-resize-drag needs a direction: n, s, e, w, ne, nw, se or sw",
                true};
    return {"Unknown window action {}", "start-resize-drag needs a direction: n s e w ne nw se sw", false};
}

// A name is found only if the asking bridge carries it: "close" over WebKit gives none, and the
// page gets the unknown-operation error.
std::optional<WindowOperation> find_operation(BridgeTransport transport, std::string_view name) {
    for (const auto& entry : kWindowOperations)
        if (entry.name == name && (transport == BridgeTransport::webkit ? entry.webkit : entry.http))
            return entry.operation;
    return std::nullopt;
}

// Short forms always count; long forms only when `long_names` is set. "NorthEast" over HTTP gives
// none, and so the direction_needed error. A missing or non-string "direction" also gives none.
std::optional<ResizeDirection> resize_direction(const nlohmann::json& arguments, bool long_names) {
    using enum ResizeDirection;
    static constexpr std::pair<std::string_view, ResizeDirection> short_forms[] = {
        {"n", north}, {"s", south}, {"e", east}, {"w", west},
        {"ne", north_east}, {"nw", north_west}, {"se", south_east}, {"sw", south_west},
    };
    static constexpr std::pair<std::string_view, ResizeDirection> long_forms[] = {
        {"North", north},         {"South", south},         {"East", east},           {"West", west},
        {"NorthEast", north_east}, {"NorthWest", north_west}, {"SouthEast", south_east}, {"SouthWest", south_west},
    };
    auto direction = arguments.find("direction");
    if (direction == arguments.end() || !direction->is_string())
        return std::nullopt;
    const auto& name = direction->get_ref<const std::string&>();
    for (const auto& [form, value] : short_forms)
        if (form == name)
            return value;
    if (long_names)
        for (const auto& [form, value] : long_forms)
            if (form == name)
                return value;
    return std::nullopt;
}

// A JSON number as a whole number of the target type, rounded.
template <class Integer>
std::optional<Integer> json_integer(const nlohmann::json& body, const char* key) {
    // Rounds, then range-checks in double. For uint32, 12.6 becomes 13 and -1 gives none; for
    // int32, 3e9 gives none. Booleans, strings and missing keys give none.
    auto found = body.find(key);
    if (found == body.end() || !found->is_number())
        return std::nullopt;
    double value = std::round(found->get<double>());
    if (!std::isfinite(value) || value < static_cast<double>(std::numeric_limits<Integer>::min()) ||
        value > static_cast<double>(std::numeric_limits<Integer>::max()))
        return std::nullopt;
    return static_cast<Integer>(value);
}

}  // namespace

// Runs on the *_impl hooks directly, without on_main. The window check comes first, then the
// operation lookup, then each operation's own arguments, and `reply` is called exactly once on
// every path shown here.
void Shell::run_window_operation(BridgeTransport transport, const std::string& label, const std::string& name,
                                 const nlohmann::json& arguments, WindowOperationReply reply) {
    const BridgeWording wording = wording_of(transport);
    if (label.empty() || !has_window_impl(label))
        return reply(std::unexpected(Error(ErrorKind::not_found, window_not_found(label).message())));
    const auto operation = find_operation(transport, name);
    if (!operation)
        return reply(std::unexpected(
            Error(ErrorKind::not_found, fmt::format(fmt::runtime(wording.unknown_operation), name))));

    // Success replies JSON null; a failure replies its error.
    auto done = [&](Result<void> result) {
        if (!result)
            return reply(std::unexpected(result.error()));
        reply(OrderedJson(nullptr));
    };
    // Success replies the value as converted by `to_json`; a failure replies its error.
    auto value = [&]<class T>(Result<T> result, auto to_json) {
        if (!result)
            return reply(std::unexpected(result.error()));
        reply(to_json(*result));
    };

    switch (*operation) {
    case WindowOperation::start_drag:
        return done(start_drag_impl(label, std::nullopt));
    case WindowOperation::start_resize_drag: {
        const auto direction = resize_direction(arguments, wording.long_direction_names);
        if (!direction)
            return reply(fail(std::string(wording.direction_needed)));
        return done(start_drag_impl(label, *direction));
    }
    case WindowOperation::minimize:
        return done(minimize_window_impl(label));
    case WindowOperation::toggle_maximize:
        return done(toggle_maximize_impl(label));
    case WindowOperation::show:
        return done(show_window_impl(label));
    case WindowOperation::hide:
        return done(hide_window_impl(label));
    case WindowOperation::focus:
        return done(focus_window_impl(label));
    case WindowOperation::close_request:
        // The reply goes first: the window and its page may be gone afterwards.
        reply(OrderedJson(nullptr));
        // The reply is already sent, so a failure here can only be logged.
        if (auto asked = request_close_impl(label); !asked)
            log::debug(kLogTarget, "A request for window {} failed: {}", label, asked.error().message());
        return;
    case WindowOperation::close:
        return done(close_window_impl(label));
    case WindowOperation::move: {
        // Rounded and kept within int32, so {"x": 10.4, "y": -3} moves to (10, -3).
        const auto x = json_integer<std::int32_t>(arguments, "x");
        const auto y = json_integer<std::int32_t>(arguments, "y");
        if (!x || !y)
            return reply(fail("move needs the numbers x and y"));
        return done(set_position_impl(label, {*x, *y}));
    }
    case WindowOperation::resize: {
        // Rounded and kept within uint32; a negative width gives the error reply.
        const auto width = json_integer<std::uint32_t>(arguments, "width");
        const auto height = json_integer<std::uint32_t>(arguments, "height");
        if (!width || !height)
            return reply(fail("resize needs the numbers width and height"));
        return done(set_size_impl(label, {*width, *height}));
    }
    case WindowOperation::outer_position:
        return value(outer_position_impl(label),
                     [](PhysicalPosition position) { return OrderedJson{{"x", position.x}, {"y", position.y}}; });
    case WindowOperation::inner_size:
        return value(inner_size_impl(label),
                     [](PhysicalSize size) { return OrderedJson{{"width", size.width}, {"height", size.height}}; });
    case WindowOperation::scale_factor:
        return value(scale_factor_impl(label), [](double scale) { return OrderedJson(scale); });
    case WindowOperation::open_file_dialog:
        return open_file_dialog_impl(label, open_file_request_from_json(arguments), std::move(reply));
    case WindowOperation::relaunch: {
        // Returns only when the new start could not be made.
        auto restarted = restart();
        // Reached only if restart() comes back, either with success or with the reason the new
        // start failed.
        if (restarted)
            return reply(OrderedJson(nullptr));
        return reply(fail(fmt::format("Failed to restart: {}", restarted.error().full_text())));
    }
    }
}

void Shell::open_file_dialog_impl(const std::string&, const OpenFileRequest&, WindowOperationReply reply) {
    reply(OrderedJson(nullptr));
}

// --- events ----------------------------------------------------------------------

Result<void> Shell::emit_checked(const std::optional<std::string>& label, const std::string& event,
                                 const std::string& payload_json) {
    // Checks in order: not stopped, a non-empty event name with no CR or LF, and a payload
    // json_scan accepts. Only then is the event handed to emit_impl.
    if (front_->stopped)
        return std::unexpected(shell_stopped());
    // Event names travel in event-stream lines and script literals alike.
    if (event.empty() || event.find_first_of("\r\n") != std::string::npos)
        return fail(fmt::format("Invalid event name \"{}\"", event));
    if (!json_scan::kind_of(payload_json))
        return fail(fmt::format("The payload of event {} is not JSON", event));
    emit_impl(label, event, payload_json);
    return {};
}

Result<void> Shell::emit(const std::string& event, const std::string& payload_json) {
    return emit_checked(std::nullopt, event, payload_json);
}

// An empty label fails here; any other label goes to emit_checked, which does not check that the
// window exists.
Result<void> Shell::emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
    if (label.empty())
        return std::unexpected(window_not_found(label));
    return emit_checked(label, event, payload_json);
}

// --- monitors, tray, folders ---------------------------------------------------------

std::optional<Monitor> Shell::primary_monitor() {
    return on_main([&] { return primary_monitor_impl(); });
}

std::vector<Monitor> Shell::monitors() {
    return on_main([&] { return monitors_impl(); });
}

bool Shell::has_tray() {
    return on_main([&] { return has_tray_impl(); });
}

Result<void> Shell::set_tray_menu(const std::vector<TrayMenuItem>& items) {
    // The tray check and the menu update share one main-thread task.
    return on_main([&]() -> Result<void> {
        if (!has_tray_impl())
            return fail("There is no tray icon");
        return set_tray_menu_impl(items);
    });
}

// The folder lookups call their hooks directly, without going through on_main.
Result<std::filesystem::path> Shell::resource_dir() { return resource_dir_impl(); }
Result<std::filesystem::path> Shell::app_data_dir() { return app_data_dir_impl(); }
Result<std::filesystem::path> Shell::log_dir() { return log_dir_impl(); }

// Lenient: a non-object gives an empty request, and fields of the wrong type are skipped. Example:
// {"filters":[{"name":"Images","extensions":["png",3]},"x"]} gives one filter, Images, with only
// "png"; the string entry "x" is dropped.
OpenFileRequest open_file_request_from_json(const nlohmann::json& arguments) {
    OpenFileRequest request;
    if (!arguments.is_object())
        return request;
    auto title = arguments.find("title");
    if (title != arguments.end() && title->is_string())
        request.title = title->get<std::string>();
    auto filters = arguments.find("filters");
    if (filters == arguments.end() || !filters->is_array())
        return request;
    for (const auto& entry : *filters) {
        if (!entry.is_object())
            continue;
        FileFilter filter;
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string())
            filter.name = name->get<std::string>();
        auto extensions = entry.find("extensions");
        if (extensions != entry.end() && extensions->is_array())
            for (const auto& extension : *extensions)
                if (extension.is_string())
                    filter.extensions.push_back(extension.get<std::string>());
        request.filters.push_back(std::move(filter));
    }
    return request;
}

}  // namespace odb::platform
