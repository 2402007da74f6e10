/*
 * Runs the shell without a display: it turns the headless command-line options into
 * HeadlessOptions, keeps windows as records in a WindowTable, and lets pages and scripts reach the
 * core through a BridgeServer on the GLib default main loop. HeadlessShell forwards each *_impl
 * call to its State, which is also the BridgeBackend whose methods the HTTP routes call on the
 * main thread. A window change collects events that are queued for the handler and delivered later
 * from the loop; route actions also deliver them just before and just after they act, so the order
 * is kept. Moves and resizes also go to pages as shell:moved and shell:resized. Events emitted
 * from any thread pass through a mutex-guarded queue and are broadcast on the main thread in
 * emission order.
 */
#include "platform/headless/headless_shell.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <glib.h>

#include "core/json.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/glib/main_thread.h"
#include "platform/headless/bridge_file.h"
#include "platform/headless/bridge_server.h"
#include "platform/headless/window_table.h"
#include "platform/linux/descriptor_limit.h"
#include "platform/linux/process_restart.h"

namespace odb::platform {
namespace {

constexpr std::string_view kLogTarget = "headless_shell";
// Used when --monitor is not given: 1920x1080 at the origin, scale 1.0, with a work area covering
// the whole monitor.
constexpr Monitor kDefaultMonitor{{0, 0}, {1920, 1080}, 1.0, {{0, 0}, {1920, 1080}}};


template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

// Succeeds only if the whole text is one number: from_chars stops at the first unusable character,
// so "12a" fails at 'a', and "" or " 12" fail outright. For unsigned types a '-' sign fails too.
// For double, "inf" and "nan" parse, so callers must check them.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "WIDTHxHEIGHT", both positive.
std::optional<PhysicalSize> parse_size(std::string_view text) {
    // Splits at the first 'x', so "1920x1080x2" fails because its height text "1080x2" is not a
    // number; "0x1080" fails because zero sizes are refused.
    std::size_t cross = text.find('x');
    if (cross == std::string_view::npos)
        return std::nullopt;
    auto width = parse_number<std::uint32_t>(text.substr(0, cross));
    auto height = parse_number<std::uint32_t>(text.substr(cross + 1));
    if (!width || !height || *width == 0 || *height == 0)
        return std::nullopt;
    return PhysicalSize{*width, *height};
}

// How this bridge's answers tell what went wrong.
unsigned http_status(const Error& error) {
    // Every error kind not listed here, including ones added later, becomes 400.
    switch (error.kind()) {
    case ErrorKind::not_found:
        return 404;
    case ErrorKind::bad_reply:
        return 500;
    default:
        return 400;
    }
}

}  // namespace

Result<Monitor> parse_monitor_option(std::string_view text) {
    std::string_view size_text = text;
    double scale = 1.0;
    if (std::size_t at = text.find('@'); at != std::string_view::npos) {
        size_text = text.substr(0, at);
        auto parsed = parse_number<double>(text.substr(at + 1));
        if (!parsed || !std::isfinite(*parsed) || *parsed <= 0)
            return fail(fmt::format("Invalid monitor \"{}\" (expected WIDTHxHEIGHT or WIDTHxHEIGHT@SCALE)", text));
        scale = *parsed;
    }
    auto size = parse_size(size_text);
    if (!size)
        return fail(fmt::format("Invalid monitor \"{}\" (expected WIDTHxHEIGHT or WIDTHxHEIGHT@SCALE)", text));
    // The monitor sits at (0, 0) and its work area starts as the whole monitor; a --work-area
    // option may replace it later.
    return Monitor{{0, 0}, *size, scale, {{0, 0}, *size}};
}

Result<PhysicalRect> parse_work_area_option(std::string_view text, const Monitor& monitor) {
    auto invalid = [&] { return fail(fmt::format("Invalid work area \"{}\" (expected X,Y,WIDTHxHEIGHT)", text)); };
    std::size_t first = text.find(',');
    // If there is no first comma, second stays npos, so one check covers both missing commas. Any
    // text after the second comma goes to parse_size.
    std::size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos)
        return invalid();
    auto x = parse_number<std::int32_t>(text.substr(0, first));
    auto y = parse_number<std::int32_t>(text.substr(first + 1, second - first - 1));
    auto size = parse_size(text.substr(second + 1));
    if (!x || !y || !size)
        return invalid();
    PhysicalRect area{{*x, *y}, *size};
    // Works in 64 bits, because an int32 start plus a uint32 length can overflow 32 bits. Example:
    // with a 1920x1080 monitor at (0, 0), "0,40,1920x1040" passes (40 + 1040 = 1080), but
    // "0,41,1920x1040" fails.
    auto inside = [](std::int64_t start, std::int64_t length, std::int64_t outer_start, std::int64_t outer_length) {
        return start >= outer_start && start + length <= outer_start + outer_length;
    };
    if (!inside(area.position.x, area.size.width, monitor.position.x, monitor.size.width) ||
        !inside(area.position.y, area.size.height, monitor.position.y, monitor.size.height))
        return fail(fmt::format("The work area \"{}\" does not lie inside the monitor", text));
    return area;
}

// Monitor and work-area texts are only stored during the scan and parsed afterwards, so their
// order on the command line does not matter. A repeated option overrides the earlier one. Unknown
// arguments are skipped one at a time.
Result<HeadlessOptions> headless_options_from_arguments(const std::vector<std::string>& arguments) {
    HeadlessOptions options;
    std::optional<std::string> monitor_text;
    std::optional<std::string> work_area_text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // The name is everything before the first '=', or the whole argument if there is none.
        std::string name(argument.substr(0, argument.find('=')));
        if (name != "--bridge-port" && name != "--bridge-file" && name != "--monitor" && name != "--work-area")
            continue;
        std::string value;
        // A '=' is present. "--monitor=" yields an empty value, which then fails parsing;
        // "--bridge-file=" yields an empty path, which means no file.
        if (name.size() < argument.size()) {
            value = std::string(argument.substr(name.size() + 1));
        } else if (i + 1 < arguments.size()) {
            // The separate-value form takes the next argument whatever it is, even one that starts
            // with "--".
            value = arguments[++i];
        } else {
            return fail(fmt::format("{} needs a value", name));
        }
        if (name == "--bridge-port") {
            auto port = parse_number<std::uint16_t>(value);
            if (!port)
                return fail(fmt::format("Invalid bridge port \"{}\"", value));
            options.bridge_port = *port;
        } else if (name == "--bridge-file") {
            options.bridge_file = value;
        } else if (name == "--monitor") {
            monitor_text = value;
        } else {
            work_area_text = value;
        }
    }
    // "none" leaves primary_monitor empty, so the shell reports no monitor; a work area then has
    // nothing to lie inside.
    if (monitor_text && *monitor_text == "none") {
        if (work_area_text)
            return fail("--work-area needs a monitor");
    } else {
        options.primary_monitor = monitor_text ? TRY(parse_monitor_option(*monitor_text)) : kDefaultMonitor;
        if (work_area_text)
            options.primary_monitor->work_area = TRY(parse_work_area_option(*work_area_text, *options.primary_monitor));
    }
    return options;
}

using headless::BridgeReply;

// Holds everything the shell owns and acts as the backend for the bridge routes; owner is set by
// HeadlessShell's constructor before any callback can use it.
struct HeadlessShell::State final : headless::BridgeBackend {
    // table reads this->options because the parameter has already been moved from; options is
    // declared before table, so it is initialized first.
    State(AppDescription description, HeadlessOptions options)
        : description(std::move(description)), options(std::move(options)), table(this->options.primary_monitor) {}

    ~State() override {
        // Members are destroyed after this body in reverse order, which would release bridge only
        // after the loop is unreferenced; resetting it here stops the server first.
        bridge.reset();
        if (loop)
            g_main_loop_unref(loop);
    }

    AppDescription description;
    HeadlessOptions options;
    std::unique_ptr<headless::BridgeServer> bridge;
    GMainLoop* loop = nullptr;

    // The front the window events, calls and tray clicks go to.
    HeadlessShell* owner = nullptr;

    // Main thread only.
    headless::WindowTable table;
    // Window events waiting for the handler, in the order the changes happened. The flag below
    // prevents posting a second delivery task while one is pending.
    std::deque<headless::QueuedWindowEvent> window_events;
    bool window_delivery_scheduled = false;
    // Set while deliver_window_events runs, so nested calls from a handler return at once and
    // leave their events to the running loop.
    bool delivering_window_events = false;
    std::vector<TrayMenuItem> tray_items;

    // Atomic because these may be set and read on more than one thread, as exit_impl's posting
    // suggests.
    std::atomic<bool> tray_created = false;
    std::atomic<bool> exit_requested = false;
    std::atomic<int> exit_code = 0;

    // Tasks posted to the loop hold a weak reference: one that runs after
    // the shell is gone does nothing.
    std::shared_ptr<State*> alive = std::make_shared<State*>(this);
    // The posted task locks the weak pointer first; once State is gone, alive is destroyed and the
    // task returns without calling the member.
    void post_to_self(void (State::*member)()) {
        glib::post_to_main([weak = std::weak_ptr<State*>(alive), member] {
            if (auto self = weak.lock())
                ((**self).*member)();
        });
    }

    // Guards emitted and emit_flush_scheduled.
    std::mutex emit_mutex;
    struct Emitted {
        std::string event;
        std::string data;
        std::optional<std::string> target;  // none: every window
    };
    std::deque<Emitted> emitted;
    // True while a flush task is posted or about to run, so producers on other threads post at
    // most one task per batch.
    bool emit_flush_scheduled = false;

    // A window change, as a desktop reports it: the handler hears of it
    // from the loop, and moves and resizes also reach the pages.
    template <class Change>
    Result<void> change_window(Change&& change) {
        // The change's events are queued even when it returns an error, so events already recorded
        // still reach the handler.
        headless::WindowTable::Events events;
        auto result = change(events);
        queue_window_events(std::move(events));
        return result;
    }

    void queue_window_events(headless::WindowTable::Events events) {
        for (auto& queued : events) {
            // Pages hear of moves and resizes at once, through the emit queue; the handler hears
            // of every event later, from the loop.
            if (queued.event.kind == WindowEventKind::moved)
                (void)emit_event("shell:moved", to_compact_json(OrderedJson{{"label", queued.label},
                                                                            {"x", queued.event.position.x},
                                                                            {"y", queued.event.position.y}}));
            if (queued.event.kind == WindowEventKind::resized)
                (void)emit_event("shell:resized", to_compact_json(OrderedJson{{"label", queued.label},
                                                                              {"width", queued.event.size.width},
                                                                              {"height", queued.event.size.height}}));
            window_events.push_back(std::move(queued));
        }
        // Example: three moves in one call push three events but post a single delivery task.
        if (!window_events.empty() && !window_delivery_scheduled) {
            window_delivery_scheduled = true;
            post_to_self(&State::scheduled_window_delivery);
        }
    }

    void scheduled_window_delivery() {
        // Cleared before delivering, so events queued after this point get a new task.
        window_delivery_scheduled = false;
        deliver_window_events();
    }

    void deliver_window_events() {
        if (delivering_window_events)
            return;  // the outer delivery picks up what a handler caused
        delivering_window_events = true;
        while (!window_events.empty()) {
            // Popped before the handler runs, so events the handler itself causes are appended and
            // handled by this same loop.
            auto queued = std::move(window_events.front());
            window_events.pop_front();
            owner->deliver_window_event(queued.label, queued.event);
        }
        delivering_window_events = false;
    }

    Result<void> emit_event(const std::string& event, std::string data,
                            std::optional<std::string> target = std::nullopt) {
        // The name becomes an event-stream line, so it must be non-empty and have no line breaks.
        if (event.empty() || event.find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("Invalid event name \"{}\"", event));
        // An event-stream data line ends at a line break.
        if (data.find_first_of("\r\n") != std::string::npos) {
            // Payloads without line breaks pass through unchecked; one with breaks is reparsed and
            // reprinted as compact JSON, which has no raw line breaks.
            auto parsed = nlohmann::ordered_json::parse(data, nullptr, false);
            if (parsed.is_discarded())
                return fail(fmt::format("The payload of {} is not valid JSON", event));
            data = to_compact_json(parsed);
        }
        bool schedule = false;
        {
            std::lock_guard lock(emit_mutex);
            emitted.push_back({event, std::move(data), std::move(target)});
            // Only the producer that finds no flush pending posts one.
            schedule = !emit_flush_scheduled;
            emit_flush_scheduled = true;
        }
        // On the main thread the flush runs now, which keeps order with earlier queued events; a
        // task posted earlier by another thread then finds an empty queue.
        if (glib::on_main_thread())
            flush_emitted();
        else if (schedule)
            post_to_self(&State::flush_emitted);
        return {};
    }

    // The queue keeps emission order across threads.
    void flush_emitted() {
        // Swapping under the lock and broadcasting outside it keeps the lock short. If bridge has
        // already been reset, the batch is dropped.
        std::deque<Emitted> batch;
        {
            std::lock_guard lock(emit_mutex);
            batch.swap(emitted);
            emit_flush_scheduled = false;
        }
        if (bridge)
            for (const auto& [event, data, target] : batch)
                bridge->broadcast(event, data, target);
    }

    // Bridge routes (main thread).
    void invoke(std::string command, std::string arguments, std::string window_label,
                ReplyFunction reply) override {
        // An error's kind picks the status through http_status, and its message becomes the JSON
        // string body.
        owner->invoke_from_page(BridgeTransport::http, std::move(command), std::move(arguments),
                                std::move(window_label), [reply](Result<std::string> answer) {
                                    if (answer)
                                        return reply({200, std::move(*answer)});
                                    reply(headless::error_reply(http_status(answer.error()), answer.error().message()));
                                });
    }

    OrderedJson windows_json() {
        OrderedJson list = OrderedJson::array();
        for (const auto& label : table.labels()) {
            OrderedJson record = headless::window_to_json(*table.find(label));
            // Every record gets the table's single scale factor.
            record["scaleFactor"] = table.scale_factor();
            list.push_back(std::move(record));
        }
        return list;
    }
    OrderedJson windows() override { return windows_json(); }

    // As the user's close: the handler may keep the window.
    Result<void> request_close(const std::string& label);
    BridgeReply window_action(const std::string& label, const std::string& action,
                              const nlohmann::json& body) override;

    OrderedJson tray() override {
        // JSON null tells clients there is no tray.
        if (!tray_created)
            return nullptr;
        OrderedJson menu = OrderedJson::array();
        for (const auto& item : tray_items)
            menu.push_back({{"id", item.id}, {"text", item.text}});
        return {{"id", description.tray_id}, {"icon", description.tray_icon.string()}, {"menu", std::move(menu)}};
    }

    BridgeReply tray_click() override {
        if (!tray_created)
            return headless::error_reply(404, "There is no tray icon");
        // Earlier events reach the handler before the click; the second call delivers what the
        // click caused before the HTTP answer is sent.
        deliver_window_events();
        owner->deliver_tray_click();
        deliver_window_events();
        return BridgeReply{};
    }

    BridgeReply tray_menu(const std::string& item_id) override {
        if (!tray_created)
            return headless::error_reply(404, "There is no tray icon");
        // Only ids from the latest set_tray_menu_impl list are accepted; anything else gets a 404
        // without reaching the handler.
        if (std::ranges::find(tray_items, item_id, &TrayMenuItem::id) == tray_items.end())
            return headless::error_reply(404, fmt::format("Tray menu item {} not found", item_id));
        deliver_window_events();
        owner->deliver_tray_menu(item_id);
        deliver_window_events();
        return BridgeReply{};
    }

    Result<void> restart() {
        // The before_restart hook runs before the process is replaced.
        if (description.before_restart)
            description.before_restart();
        log::info(kLogTarget, "Restarting");
        return restart_process();
    }

    void relaunch() override {
        // A failed restart is only logged; the shell keeps running.
        if (auto restarted = restart(); !restarted)  // returns only on failure
            log::error(kLogTarget, "Failed to restart: {}", restarted.error().full_text());
    }

    // Lets the answers already given reach their clients before the loop
    // is gone; bounded, as a client may stop reading.
    void finish() {
        // Pending emitted events are flushed before the streams close, so they are written to
        // clients before those streams end.
        owner->mark_stopped();
        flush_emitted();
        if (bridge)
            bridge->close_streams();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // Runs only ready sources and never blocks; it stops when nothing is pending or after 500
        // ms.
        while (std::chrono::steady_clock::now() < deadline && g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
    }
};

Result<void> HeadlessShell::State::request_close(const std::string& label) {
    // Earlier events go first. The close request is delivered directly, so close_prevented can be
    // read right after the call.
    deliver_window_events();
    WindowEvent request{};
    request.kind = WindowEventKind::close_requested;
    owner->deliver_window_event(label, request);
    // The handler may keep the window, or may already have destroyed it itself; only otherwise is
    // it destroyed here, with its events queued.
    if (request.close_prevented || !table.find(label))
        return {};
    return change_window([&](headless::WindowTable::Events& events) { return table.destroy(label, events); });
}

BridgeReply HeadlessShell::State::window_action(const std::string& label, const std::string& action,
                                                const nlohmann::json& body) {
    // What happened before reaches the handler before what this causes.
    deliver_window_events();
    // Starts as BridgeReply's default (status 200, body "null") and is replaced by whatever the
    // callback sets.
    BridgeReply answer;
    owner->run_window_operation(BridgeTransport::http, label, action, body, [&](Result<OrderedJson> result) {
        if (result)
            answer = headless::json_reply(*result);
        else
            answer = headless::error_reply(http_status(result.error()), result.error().message());
    });
    deliver_window_events();
    return answer;
}

// Gives State its front, which it needs to reach the handler.
HeadlessShell::HeadlessShell(std::unique_ptr<State> state) : state_(std::move(state)) { state_->owner = this; }

// Runs before state_ is destroyed, since members are destroyed after this body.
HeadlessShell::~HeadlessShell() {
    forget_queued_work();
    mark_stopped();
}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::create(AppDescription description, HeadlessOptions options) {
    // Fixes the main thread before the bridge and its routes are created.
    glib::set_main_thread(std::this_thread::get_id());
    auto state = std::make_unique<State>(std::move(description), std::move(options));
    // The bridge's connections are bounded by its own rules, not by a
    // desktop's soft limit of 1024 descriptors.
    if (auto raised = raise_descriptor_limit(); !raised)
        log::warn(kLogTarget, "Could not raise the limit on open files: {}", raised.error().message());
    // If the bridge cannot start, the error is returned and no loop is ever created.
    state->bridge = TRY(headless::BridgeServer::start(state->options.bridge_port, *state));
    state->loop = g_main_loop_new(nullptr, FALSE);

    if (const auto& path = state->options.bridge_file; !path.empty()) {
        OrderedJson content = {{"url", state->bridge->url()}, {"token", state->bridge->token()}};
        // The file holds the token. If it cannot be written, create fails and the bridge is torn
        // down with State.
        if (auto written = headless::write_private_file(path, to_compact_json(content)); !written)
            return fail(fmt::format("Could not write the bridge file {}", path.string()), written.error());
    }
    log::info(kLogTarget, "Bridge listening on {}", state->bridge->url());
    return std::unique_ptr<HeadlessShell>(new HeadlessShell(std::move(state)));
}

std::string HeadlessShell::bridge_url() const { return state_->bridge->url(); }
std::string HeadlessShell::bridge_token() const { return state_->bridge->token(); }
std::uint16_t HeadlessShell::bridge_port() const { return state_->bridge->port(); }

int HeadlessShell::run_impl(std::function<Result<void>()> setup) {
    State& state = *state_;
    // Set again here so run_impl's thread is the main thread for everything that follows.
    glib::set_main_thread(std::this_thread::get_id());
    for (const auto& options : state.description.windows) {
        if (auto created = create_window(options); !created) {
            log::error(kLogTarget, "Failed to setup app: {}", created.error().message());
            // finish still lets answers already given reach their clients before returning 1.
            state.finish();
            return 1;
        }
    }
    // Set after the startup windows exist and before setup, so setup already sees the tray.
    state.tray_created = !state.description.tray_id.empty();
    if (setup) {
        if (auto done = setup(); !done) {
            log::error(kLogTarget, "Failed to setup app: {}", done.error().message());
            state.finish();
            return 1;
        }
    }
    // Delivers events from window creation and setup before the loop starts. An exit requested
    // during setup skips the loop, and the exit code is returned after finish.
    state.deliver_window_events();
    if (!state.exit_requested)
        g_main_loop_run(state.loop);
    state.finish();
    return state.exit_code;
}

void HeadlessShell::exit_impl(int code) {
    state_->exit_code = code;
    state_->exit_requested = true;
    // Quitting from inside the loop: a quit before the loop runs is lost.
    GMainLoop* loop = g_main_loop_ref(state_->loop);
    glib::post_to_main([loop] {
        g_main_loop_quit(loop);
        g_main_loop_unref(loop);
    });
}

Result<void> HeadlessShell::restart_impl() { return state_->restart(); }

void HeadlessShell::post_impl(std::function<void()> task) { glib::post_to_main(std::move(task)); }

Result<void> HeadlessShell::create_window_impl(const WindowOptions& options) {
    return state_->change_window([&](auto& events) { return state_->table.create(options, events); });
}

bool HeadlessShell::has_window_impl(const std::string& label) { return state_->table.find(label) != nullptr; }

std::vector<std::string> HeadlessShell::window_labels_impl() { return state_->table.labels(); }

bool HeadlessShell::page_open_impl(const std::string& label) {
    // True only if the window exists and the bridge has an open event stream for its label.
    return state_->table.find(label) != nullptr && state_->bridge && state_->bridge->has_stream_of(label);
}

// Each use defines a member that runs the named table operation through change_window.
// close_window_impl maps to destroy, which, unlike request_close_impl, asks the handler nothing.
#define ODB_WINDOW_CHANGE(name, call)                                                                  \
    Result<void> HeadlessShell::name(const std::string& label) {                                     \
        return state_->change_window([&](auto& events) { return state_->table.call(label, events); }); \
    }
ODB_WINDOW_CHANGE(show_window_impl, show)
ODB_WINDOW_CHANGE(hide_window_impl, hide)
ODB_WINDOW_CHANGE(minimize_window_impl, minimize)
ODB_WINDOW_CHANGE(focus_window_impl, focus)
ODB_WINDOW_CHANGE(close_window_impl, destroy)
ODB_WINDOW_CHANGE(toggle_maximize_impl, toggle_maximize)
#undef ODB_WINDOW_CHANGE

Result<void> HeadlessShell::request_close_impl(const std::string& label) { return state_->request_close(label); }

Result<void> HeadlessShell::set_position_impl(const std::string& label, PhysicalPosition position) {
    return state_->change_window([&](auto& events) { return state_->table.move(label, position, events); });
}

Result<void> HeadlessShell::set_size_impl(const std::string& label, PhysicalSize inner_size) {
    return state_->change_window([&](auto& events) { return state_->table.resize(label, inner_size, events); });
}

Result<PhysicalPosition> HeadlessShell::outer_position_impl(const std::string& label) {
    return state_->table.find(label)->position;
}

Result<PhysicalSize> HeadlessShell::inner_size_impl(const std::string& label) {
    return state_->table.find(label)->size;
}

// Headless windows have no frame: the outer size is the inner one.
Result<PhysicalSize> HeadlessShell::outer_size_impl(const std::string& label) {
    return state_->table.find(label)->size;
}

// One scale factor applies to every window, so the label is ignored.
Result<double> HeadlessShell::scale_factor_impl(const std::string&) { return state_->table.scale_factor(); }

Result<bool> HeadlessShell::is_maximized_impl(const std::string& label) {
    return state_->table.find(label)->maximized;
}

// Every window reports the table's single monitor.
std::optional<Monitor> HeadlessShell::current_monitor_impl(const std::string&) { return state_->table.monitor(); }

// Nothing to drag without a pointer.
Result<void> HeadlessShell::start_drag_impl(const std::string&, std::optional<ResizeDirection>) { return {}; }

void HeadlessShell::emit_impl(const std::optional<std::string>& label, const std::string& event,
                              const std::string& payload_json) {
    // Invalid names or payloads are logged, not returned; a missing label means every window.
    if (auto sent = state_->emit_event(event, payload_json, label); !sent)
        log::warn(kLogTarget, "Event not sent: {}", sent.error().message());
}

std::optional<Monitor> HeadlessShell::primary_monitor_impl() { return state_->options.primary_monitor; }

std::vector<Monitor> HeadlessShell::monitors_impl() {
    // Zero monitors with --monitor none, otherwise exactly one.
    if (!state_->options.primary_monitor)
        return {};
    return {*state_->options.primary_monitor};
}

bool HeadlessShell::has_tray_impl() { return state_->tray_created; }

Result<void> HeadlessShell::set_tray_menu_impl(const std::vector<TrayMenuItem>& items) {
    // Replaces the whole list; tray() and tray_menu read it.
    state_->tray_items = items;
    return {};
}

Result<std::filesystem::path> HeadlessShell::resource_dir_impl() {
    if (state_->options.resource_dir)
        return *state_->options.resource_dir;
    // Without an option, falls back to the folder that holds the executable.
    return TRY(executable_path()).parent_path();
}

Result<std::filesystem::path> HeadlessShell::app_data_dir_impl() {
    if (state_->options.app_data_dir)
        return *state_->options.app_data_dir;
    // Without an option, falls back to the platform's app data folder.
    return app_data_folder();
}

Result<std::filesystem::path> HeadlessShell::log_dir_impl() {
    if (state_->options.log_dir)
        return *state_->options.log_dir;
    // Without an option, falls back to the platform's log folder.
    return log_folder();
}

}  // namespace odb::platform
