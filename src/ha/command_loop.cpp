#include "ha/command_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/notifications_config.h"
#include "core/json.h"
#include "core/log.h"
#include "ha/device.h"
#include "ha/discovery.h"
#include "ha/status_report.h"
#include "ha/timestamp.h"

namespace odb::ha {
namespace {

enum class Next { more, end };

// The power actions, one after another on a thread of their own, so that a
// command held by a polkit dialog keeps only the next power action waiting,
// never a toast, a trigger or a profile's button. A shutdown or restart that
// goes ahead raises `went_offline`; nothing after it runs. The thread starts
// with the first power action: most runs never have one.
class PowerLine {
public:
    PowerLine(const CommandLoopContext& context, std::stop_source& went_offline)
        : context_(context), went_offline_(went_offline) {}

    // From the loop's thread only.
    Next add(std::string_view action, bool takes_the_pc_away) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back({action, takes_the_pc_away});
            added_.notify_one();
        }
        if (!thread_.joinable())
            thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
        return Next::more;
    }

private:
    struct Request {
        std::string_view action;
        bool takes_the_pc_away = false;
    };

    void run(std::stop_token stop) {
        for (;;) {
            Request request;
            {
                std::unique_lock lock(mutex_);
                if (!added_.wait(lock, stop, [&] { return !waiting_.empty(); }))
                    return;
                request = waiting_.front();
                waiting_.pop_front();
            }
            if (carry_out(request.action, request.takes_the_pc_away, stop) == Next::end) {
                went_offline_.request_stop();
                return;
            }
        }
    }

    // After a shutdown or restart the PC goes away: say so, let it leave, end.
    // One that failed (refused by the settings, no such program, or the
    // command's own error, such as polkit's refusal) leaves the PC, and so
    // the device and its link, where they were; the user is told why, even
    // when the failure comes long after the start (a polkit dialog).
    Next carry_out(std::string_view action, bool ends_the_loop, std::stop_token stop) const {
        log::info(kLinkTarget, "Executing {} command", action);
        auto executed = context_.actions.execute_action(action);
        if (!executed) {
            power_failed(action, executed.error());
            return Next::more;
        }
        auto tell = [this](StatusUpdate update) { report(std::move(update)); };
        // Held (its command still runs): for a shutdown or restart Home
        // Assistant reads offline meanwhile, a reconnection too, and the link
        // stays until the command has its verdict.
        if (ends_the_loop) {
            context_.link_state->going_offline(action, executed->running.has_value(), tell);
            (void)context_.client.publish(state_topic(context_.device_id), 0, true, "offline", stop);
        }
        if (executed->running) {
            auto outcome = executed->running->outcome(stop);
            if (!outcome)  // the program is ending; "offline" stands for a shutdown or restart
                return ends_the_loop ? Next::end : Next::more;
            if (!*outcome) {
                power_failed(action, outcome->error());
                if (ends_the_loop) {
                    context_.link_state->online_again(tell);
                    (void)context_.client.publish(state_topic(context_.device_id), 0, true, "online", stop);
                    log::info(kLinkTarget, "Online again: the {} did not happen", action);
                }
                return Next::more;
            }
        }
        if (!ends_the_loop)
            return Next::more;
        sleep_unless_stopped(context_.offline_linger, stop);
        return Next::end;
    }

    void power_failed(std::string_view action, const Error& error) const {
        auto text = fmt::format("Failed to execute {}: {}", action, error.message());
        log::error(kLinkTarget, "{}", text);
        report(status::Error{text});
    }

    void report(StatusUpdate update) const {
        if (context_.report_status)
            context_.report_status(std::move(update));
    }

    const CommandLoopContext& context_;
    std::stop_source& went_offline_;
    std::mutex mutex_;
    std::condition_variable_any added_;
    std::deque<Request> waiting_;
    std::jthread thread_;  // last: it uses everything above
};

struct Handler {
    const CommandLoopContext& context;
    const std::stop_token& stop;
    PowerLine& power;

    Next operator()(const command::Trigger& trigger) const {
        auto topic = fmt::format("{}/trigger/{}", context.device_id, trigger.name);
        auto payload = trigger_document(context.device_id, trigger.name, std::chrono::system_clock::now());
        (void)context.client.publish(topic, 0, false, std::move(payload), stop);
        log::info(kLinkTarget, "Published trigger: {} to {}", trigger.name, topic);
        return Next::more;
    }

    Next operator()(const command::PublishState& state) const {
        (void)context.client.publish(fmt::format("{}/state/{}", context.device_id, state.name), 0, true,
                                     state.payload, stop);
        return Next::more;
    }

    Next operator()(const command::ShowNotification& request) const {
        const auto& notification = request.notification;
        log::info(kLinkTarget, "GUI requested notification: {} - {}", notification.title, notification.message);
        show_toast_then_sound(context.actions, notification);
        return Next::more;
    }

    Next operator()(const command::RegisterProfile& profile) const {
        const auto& name = profile.name;
        log::info(kLinkTarget, "Registering notification profile: {}", name);
        auto topic = profile_command_topic(context.device_id, name);
        // Another profile's topic: neither its subscription nor its button is taken over.
        if (!context.subscriptions->add(topic, "notify_" + name))
            return Next::more;
        if (auto queued = context.client.subscribe(topic, 0, stop); !queued) {
            log::error(kLinkTarget, "Failed to subscribe to {}: {}", topic, queued.error().message());
        } else {
            log::info(kLinkTarget, "  Subscribed to: {}", topic);
        }
        auto profiles = config::load_notifications_config();
        if (!profiles)
            return Next::more;
        auto found = profiles->profiles.find(name);
        if (found == profiles->profiles.end())
            return Next::more;
        auto host_name = context.host_name().value_or("");
        auto config = profile_button_config(host_name, context.device_id, name, found->second.title);
        if (auto published = context.client.publish(config.topic, 1, true, to_compact_json(config.payload), stop);
            !published)
            log::error(kLinkTarget, "Failed to publish discovery for {}: {}", name, published.error().message());
        else
            log::info(kLinkTarget, "  ✓ Published discovery for notification: {}", name);
        return Next::more;
    }

    Next operator()(const command::UnregisterProfile& profile) const {
        const auto& name = profile.name;
        log::info(kLinkTarget, "Unregistering notification profile: {}", name);
        auto topic = profile_command_topic(context.device_id, name);
        // A topic that carries another profile stays with it, and so does its button.
        if (!context.subscriptions->remove(topic, "notify_" + name))
            return Next::more;
        if (auto queued = context.client.unsubscribe(topic, stop); !queued)
            log::error(kLinkTarget, "Failed to unsubscribe from {}: {}", topic, queued.error().message());
        else
            log::info(kLinkTarget, "  Unsubscribed from: {}", topic);
        if (auto published = context.client.publish(profile_button_topic(context.device_id, name), 1, true, "", stop);
            !published)
            log::error(kLinkTarget, "Failed to remove discovery for {}: {}", name, published.error().message());
        else
            log::info(kLinkTarget, "  ✓ Removed discovery for notification: {}", name);
        return Next::more;
    }

    // Handed on: a power command may be held for minutes, and only the
    // next power action waits for it.
    Next operator()(const command::Shutdown&) const { return power.add("shutdown", true); }
    Next operator()(const command::Restart&) const { return power.add("restart", true); }
    Next operator()(const command::Lock&) const { return power.add("lock", false); }
    Next operator()(const command::Sleep&) const { return power.add("sleep", false); }
};

}  // namespace

std::string trigger_document(const std::string& device_id, const std::string& name,
                             std::chrono::system_clock::time_point time) {
    SortedJson document;
    document["device"] = device_id;
    document["timestamp"] = rfc3339_utc(time);
    document["trigger"] = name;
    return to_compact_json(document);
}

bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    return !woken.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

void CommandLoopStart::ready(CommandLoopContext context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
    changed_.notify_all();
}

void CommandLoopStart::session_ended() {
    session_ended_.request_stop();
    std::lock_guard lock(mutex_);
    // The context holds a status sender: the forwarder ends once the session
    // and the loop have let theirs go.
    context_.reset();
    changed_.notify_all();
}

std::optional<CommandLoopContext> CommandLoopStart::wait(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return context_.has_value() || session_ended_.stop_requested(); });
    if (stop.stop_requested() || !context_)
        return std::nullopt;
    return std::exchange(context_, std::nullopt);
}

void CommandLoopStart::loop_ended(bool said_offline) {
    said_offline_ = said_offline;
    loop_ended_.request_stop();
}

LoopEnd run_ha_command_loop(Receiver<HaCommand>& commands, const CommandLoopContext& context, std::stop_token stop) {
    std::stop_source went_offline;
    std::stop_source woken;
    std::stop_callback on_stop(stop, [&woken] { woken.request_stop(); });
    std::stop_callback on_offline(went_offline.get_token(), [&woken] { woken.request_stop(); });
    PowerLine power(context, went_offline);
    Handler handler{context, stop, power};
    for (;;) {
        // Once woken, what is still queued is left: the PC is going away, or the program ends.
        auto message = woken.stop_requested() ? std::nullopt : commands.receive(woken.get_token());
        if (!message) {
            if (went_offline.stop_requested())
                return LoopEnd::went_offline;
            if (stop.stop_requested())
                return LoopEnd::stopped;
            log::info(kLinkTarget, "Command channel closed, shutting down MQTT client");
            return LoopEnd::channel_closed;
        }
        std::visit(handler, *message);
    }
}

void command_loop_service(CommandLoopStart& start, Receiver<HaCommand> commands, std::stop_token stop) {
    // Ends with the service's own stop or with the session.
    std::stop_source ending;
    std::stop_callback on_stop(stop, [&ending] { ending.request_stop(); });
    std::stop_callback on_session_end(start.session_end(), [&ending] { ending.request_stop(); });
    auto end = LoopEnd::stopped;
    if (auto context = start.wait(ending.get_token()))
        end = run_ha_command_loop(commands, *context, ending.get_token());
    { auto dropped = std::move(commands); }
    start.loop_ended(end == LoopEnd::went_offline);
}

}  // namespace odb::ha
