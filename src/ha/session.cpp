#include "ha/session.h"

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "config/notifications_config.h"
#include "core/debug_format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/record.h"
#include "core/utf8.h"
#include "ha/command_loop.h"
#include "ha/device.h"
#include "ha/discovery.h"
#include "ha/incoming_command.h"
#include "ha/link_state.h"
#include "ha/power_actions.h"
#include "ha/status_report.h"
#include "ha/subscriptions.h"
#include "platform/host_name.h"
#include "platform/mqtt_client.h"

namespace odb::ha {
namespace {

namespace mqtt = platform::mqtt;

// Longer payloads are shown by their beginning and their size.
constexpr std::size_t kShownPayloadBytes = 256;

std::string shown_payload(const std::string& text) {
    if (text.size() <= kShownPayloadBytes)
        return text;
    std::size_t cut = kShownPayloadBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}… ({} bytes)", std::string_view(text).substr(0, cut), text.size());
}

// The pause before the next attempt once `retries` attempts beyond the first
// ones have failed.
std::chrono::milliseconds backoff_pause(const SessionTimings& timings, int retries) {
    auto pause = timings.backoff_first;
    for (int i = 0; i < retries && pause < timings.backoff_longest; ++i)
        pause *= 2;
    return std::min(pause, timings.backoff_longest);
}

std::string seconds_text(std::chrono::milliseconds duration) {
    return fmt::format("{:g}", std::chrono::duration<double>(duration).count());
}

// What the session's user learns of an error that ends its road: a log
// record and the event "mqtt-error".
void report_link_error(const LinkContext& context, const std::string& message) {
    log::error("app_lib", "MQTT client error: {}", message);
    (void)context.emit("mqtt-error", to_compact_json(OrderedJson(fmt::format("MQTT error: {}", message))));
}

std::string optional_debug(const std::optional<std::string>& value) {
    return record::ValueCodec<std::optional<std::string>>::debug(value);
}

// The running session's handling of what the event loop yields.
class Session {
public:
    Session(const LinkContext& context, const LinkActions& actions, Sender<StatusUpdate>& status,
            mqtt::EventLoop& loop, std::shared_ptr<Subscriptions> subscriptions,
            std::shared_ptr<LinkState> link_state, std::string host_name, std::string device_id)
        : context_(context),
          actions_(actions),
          status_(status),
          loop_(loop),
          subscriptions_(std::move(subscriptions)),
          link_state_(std::move(link_state)),
          host_name_(std::move(host_name)),
          device_id_(std::move(device_id)),
          button_configs_(fmt::format("homeassistant/button/{}/+/config", device_id_)) {}

    // Once linked, at the first acknowledgement and at every later one:
    // what the broker keeps from earlier runs must not outlive the PC's
    // state. A "playing" left retained is replaced, and the retained button
    // configurations of this device are read back (dispatch() clears those
    // of profiles that are gone).
    void linked() {
        if (context_.now_playing_at_link)
            if (auto payload = context_.now_playing_at_link())
                if (auto queued = loop_.publish(fmt::format("{}/state/now_playing", device_id_), 0, true,
                                                std::move(*payload));
                    !queued)
                    log::error(kLinkTarget, "Failed to publish the now playing state: {}", queued.error().message());
        // What the read-back goes by is loaded anew for each link-up, once.
        owned_buttons_.reset();
        owned_reloaded_ = false;
        if (auto queued = loop_.subscribe(button_configs_, 0); !queued)
            log::error(kLinkTarget, "Failed to subscribe to {}: {}", button_configs_, queued.error().message());
    }

    // Queues a filter on the owner's side and keeps it, with the command
    // it carries, for reconnections and dispatch.
    void subscribe(const std::string& filter, const std::string& command, std::string_view log_format,
                   log::Level level = log::Level::info) {
        if (!subscriptions_->add(filter, command))
            return;
        if (auto queued = loop_.subscribe(filter, 0); !queued) {
            log::error(kLinkTarget, "Failed to subscribe to {}: {}", filter, queued.error().message());
            return;
        }
        log::write(level, kLinkTarget, fmt::format(fmt::runtime(log_format), filter));
    }

    // One event of the running phase; false after an error (the caller pauses).
    bool handle(Result<mqtt::Event> event) {
        if (!event) {
            const auto& reason = event.error().message();
            if (connected_) {
                log::error(kLinkTarget, "MQTT error: {}", reason);
                connected_ = false;
                attempts_ = 0;
                shown_reason_.clear();
                link_state_->link_lost([this] { report(status_, status::Disconnected{}); });
                report(status_, status::Error{fmt::format("Lost the connection to the MQTT broker: {}", reason)});
            } else {
                reconnect_failed(reason);
            }
            return false;
        }
        if (auto* ack = std::get_if<mqtt::ConnAck>(&*event)) {
            if (!connected_)
                reconnected(*ack);
        } else if (auto* message = std::get_if<mqtt::Publish>(&*event)) {
            dispatch(*message);
        } else if (auto* dropped = std::get_if<mqtt::Dropped>(&*event)) {
            log::warn(kLinkTarget, "Dropped an incoming message of {} bytes on {}: the limit is {} bytes",
                      dropped->packet_size, dropped->topic, mqtt::kDefaultPacketLimit);
        }
        return true;
    }

private:
    // One failed attempt to link again, told as the first connection's are
    // (a password changed on the broker, the broker gone). The attempts
    // come every few seconds for as long as it lasts, so a reason that
    // repeats is told again only at attempts 2, 4, 8, ..., in the log list
    // and the log file alike, and a new reason at once.
    void reconnect_failed(const std::string& reason) {
        ++attempts_;
        bool repeat = reason == shown_reason_;
        if (repeat && (attempts_ & (attempts_ - 1)) != 0) {
            log::debug(kLinkTarget, "MQTT error: {}", reason);
            return;
        }
        shown_reason_ = reason;
        log::error(kLinkTarget, "MQTT error: {}", reason);
        report(status_, status::Error{fmt::format("Connection error (attempt {}): {}", attempts_, reason)});
    }

    // A clean session starts without subscriptions: issue every one again.
    // A broker restarted without persistence has also forgotten the retained
    // configurations: publish them again, and the state in place of the last
    // will: "online", or "offline" while a shutdown or restart is under way.
    void reconnected(const mqtt::ConnAck& ack) {
        connected_ = true;
        log::info(kLinkTarget, "✓ Reconnected to MQTT broker! ConnAck: {}", mqtt::debug_text(ack));
        for (const auto& filter : subscriptions_->list())
            if (auto queued = loop_.subscribe(filter, 0); !queued)
                log::error(kLinkTarget, "Failed to subscribe to {}: {}", filter, queued.error().message());
        log::info(kLinkTarget, "Subscriptions renewed after reconnecting");
        auto configurations = queue_discovery(loop_, host_name_, device_id_);
        std::string state;
        auto offline_for = link_state_->linked_again(
            [&](std::string_view payload) {
                state = payload;
                if (auto queued = loop_.publish(state_topic(device_id_), 0, true, state); !queued)
                    log::error(kLinkTarget, "Failed to publish the {} status: {}", state, queued.error().message());
            },
            [this](StatusUpdate update) { report(status_, std::move(update)); });
        if (offline_for)
            report(status_, status::Info{"Reconnected to the MQTT broker"});
        else
            report(status_, status::Success{"Reconnected to Home Assistant!"});
        if (!configurations)
            log::error(kLinkTarget, "Failed to publish discovery after reconnecting: {}",
                       configurations.error().message());
        else
            log::info(kLinkTarget, "Discovery published again after reconnecting: {} configurations and {}",
                      *configurations, state);
        linked();
    }

    // The object id of one of this device's button configurations (the
    // topics `button_configs_` matches); none for any other topic.
    std::optional<std::string_view> button_object_id(std::string_view topic) const {
        constexpr std::string_view kSuffix = "/config";
        auto prefix = fmt::format("homeassistant/button/{}/", device_id_);
        if (!topic.starts_with(prefix) || !topic.ends_with(kSuffix))
            return std::nullopt;
        auto object_id = topic.substr(prefix.size(), topic.size() - prefix.size() - kSuffix.size());
        if (object_id.empty() || object_id.find('/') != std::string_view::npos)
            return std::nullopt;
        return object_id;
    }

    // A retained button configuration read back: one of a profile that no
    // longer is (removed while the program was stopped, or another working
    // folder's) would keep a button that does nothing, and only an empty
    // retained configuration makes Home Assistant remove it. The fixed
    // buttons and every current profile's are left as they are.
    void clear_if_stale(const mqtt::Publish& message, std::string_view object_id) {
        if (!message.retain || message.payload.empty())
            return;  // our own publishes coming back, or cleared already
        if (!object_id.starts_with("notify_"))
            return;
        // Home Assistant made no button of a topic outside its form: nothing to remove there.
        if (!discovery_id_form(object_id))
            return;
        if (another_pcs(message))
            return;
        const auto* owned = &owned_buttons(false);
        // A profile created since the load may have its button retained
        // already: one miss loads the file again.
        if (*owned && !(*owned)->contains(message.topic))
            owned = &owned_buttons(true);
        if (!*owned) {
            // Nothing is known to be gone. A press still gets the reason the
            // file cannot be read, on the command topic the button names.
            subscribe(command_topic(device_id_, object_id), std::string(object_id), "  Subscribed to: {}",
                      log::Level::debug);
            return;
        }
        if ((*owned)->contains(message.topic))
            return;
        if (auto cleared = loop_.publish(message.topic, 1, true, ""); !cleared) {
            log::error(kLinkTarget, "Failed to remove discovery for {}: {}", message.topic, cleared.error().message());
            return;
        }
        auto text = fmt::format("Removed the button of a notification profile that is gone: {}", message.topic);
        log::info(kLinkTarget, "{}", text);
        report(status_, status::Info{text});
    }

    // The button topics of notifications.toml's profiles, loaded at most
    // twice per link-up (`reload`: once more after a miss), not once per
    // configuration read back; the load's error when it cannot be read.
    const Result<std::set<std::string>>& owned_buttons(bool reload) {
        if (owned_buttons_ && !(reload && !owned_reloaded_))
            return *owned_buttons_;
        owned_reloaded_ = owned_buttons_.has_value();
        auto profiles = config::load_notifications_config();
        if (!profiles) {
            owned_buttons_.emplace(std::unexpected(std::move(profiles).error()));
        } else {
            std::set<std::string> topics;
            for (const auto& [name, profile] : profiles->profiles)
                topics.insert(profile_button_topic(device_id_, name));
            owned_buttons_.emplace(std::move(topics));
        }
        return *owned_buttons_;
    }

    // Whether a configuration read back names another device than this PC
    // (another PC whose host name gives the same device id): that one's
    // buttons are its own to keep, and the user learns of it once.
    bool another_pcs(const mqtt::Publish& message) {
        auto config = SortedJson::parse(message.payload, nullptr, false);
        if (!config.is_object() || !config.contains("device") || !config["device"].is_object())
            return false;  // no device named: this PC's (an older run's, or a hand-made one)
        const auto& device = config["device"];
        auto ours = device_block(host_name_, device_id_);
        bool other_name = device.contains("name") && device["name"] != ours["name"];
        bool other_ids = device.contains("identifiers") && device["identifiers"] != ours["identifiers"];
        if (!other_name && !other_ids)
            return false;
        auto name = device.contains("name") && device["name"].is_string() ? device["name"].get<std::string>()
                                                                           : std::string("a device without a name");
        if (told_other_pcs_.insert(name).second) {
            auto text = fmt::format(
                "Another PC (\"{}\") uses this device id, {}: its buttons are left alone, but the two take the "
                "link from each other and share one device in Home Assistant. Give one of them a host name that "
                "makes another device id (the README says which names meet); if it is this PC under an earlier "
                "name, remove its leftover buttons (docs/home-assistant.md)",
                name, device_id_);
            log::warn(kLinkTarget, "{}", text);
            report(status_, status::Error{text});
        }
        return true;
    }

    void dispatch(const mqtt::Publish& message) {
        if (auto object_id = button_object_id(message.topic)) {
            clear_if_stale(message, *object_id);
            return;
        }
        if (message.retain) {
            // A retained command would run again at every start.
            log::info(kLinkTarget, "Ignoring retained message on {}: commands are taken from live messages only",
                      message.topic);
            return;
        }
        // Only the topic as subscribed says which command runs.
        auto subscribed = subscriptions_->command_of(message.topic);
        if (!subscribed) {
            log::warn(kLinkTarget, "Ignoring message on {}: it is not a command topic of this device",
                      message.topic);
            return;
        }
        auto payload = utf8::lossy(message.payload);
        auto shown = shown_payload(payload);
        log::info(kLinkTarget, "Received command on {}: {}", message.topic, shown);
        report(status_, status::Info{fmt::format("Received command on {}: {}", message.topic, shown)});

        auto command = read_incoming_command(*subscribed, payload);
        if (auto* show = std::get_if<incoming::ShowProfile>(&command)) {
            show_profile(show->name);
        } else if (auto* action = std::get_if<incoming::SystemAction>(&command)) {
            system_action(action->action);
        } else if (std::holds_alternative<incoming::TestNotification>(command)) {
            test_notification();
        } else {
            const auto& name = std::get<incoming::OtherAction>(command).name;
            if (auto executed = actions_.execute_action(name); !executed) {
                auto text = fmt::format("Failed to execute action {}: {}", name, executed.error().message());
                log::error(kLinkTarget, "{}", text);
                report(status_, status::Error{text});
                return;
            }
            report(status_, status::Success{fmt::format("Executed action: {}", name)});
        }
    }

    void show_profile(const std::string& name) {
        auto profiles = config::load_notifications_config();
        if (!profiles) {
            // The reader's reason and place, so the file can be mended.
            auto text = fmt::format("Failed to load notifications config: {}", profiles.error().full_text());
            log::error(kLinkTarget, "{}", text);
            report(status_, status::Error{text});
            return;
        }
        auto found = profiles->profiles.find(name);
        if (found == profiles->profiles.end()) {
            log::warn(kLinkTarget, "Notification profile '{}' not found", name);
            report(status_, status::Error{fmt::format("Notification profile '{}' not found", name)});
            return;
        }
        const auto& profile = found->second;
        if (!profile.enabled) {
            log::warn(kLinkTarget, "Notification profile '{}' is disabled", name);
            report(status_, status::Info{fmt::format("Notification profile '{}' is disabled", name)});
            return;
        }
        if (profile.sound_path)
            log::info(kLinkTarget, "Showing notification '{}': {} - {} (sound: {}, image: {}, volume: {}, muted: {})",
                      name, profile.title, profile.message, *profile.sound_path, optional_debug(profile.image_path),
                      shortest_number(profile.volume, false), profile.muted);
        else
            log::info(kLinkTarget, "Showing notification '{}': {} - {} (image: {})", name, profile.title,
                      profile.message, optional_debug(profile.image_path));
        report(status_, status::Info{fmt::format("Showing notification: {} - {}", profile.title, profile.message)});
        notify({profile.title, profile.message, profile.sound_path, profile.image_path, profile.volume, profile.muted});
    }

    void notify(const Notification& notification) { show_toast_then_sound(actions_, notification); }

    // Nothing runs here: the countdown window asks the user first, unless
    // the settings do not allow the action at all.
    void system_action(const std::string& action) {
        log::info(kLinkTarget, "Received system action request: {}", action);
        report(status_, status::Info{fmt::format("System action requested: {}", action)});
        auto config = config::load_config();
        if (!config) {
            auto text = fmt::format("System action '{}' refused: Failed to load config: {}", action,
                                    config.error().message());
            log::warn(kLinkTarget, "{}", text);
            report(status_, status::Error{text});
            return;
        }
        if (!action_allowed(config->actions, action)) {
            auto text = fmt::format("System action '{}' is not allowed by the settings", action);
            log::warn(kLinkTarget, "{}", text);
            report(status_, status::Info{text});
            return;
        }
        // Only the main page opens the countdown (headless: a browser shows it).
        if (context_.main_page_open && !context_.main_page_open()) {
            auto text = fmt::format(
                "System action '{}' dropped: no main page is open to show its countdown", action);
            log::warn(kLinkTarget, "{}", text);
            report(status_, status::Error{text});
            return;
        }
        OrderedJson payload;
        payload["action"] = action;
        payload["duration"] = 10;
        if (auto emitted = context_.emit("show-countdown", to_compact_json(payload)); !emitted)
            log::error(kLinkTarget, "Failed to emit show-countdown event: {}", emitted.error().message());
    }

    void test_notification() {
        log::info(kLinkTarget, "Showing test notification");
        report(status_, status::Info{"Showing test notification"});
        notify({"Test Notification", "This is a test notification from Home Assistant!", std::nullopt, std::nullopt,
                1.0f, false});
    }

    const LinkContext& context_;
    const LinkActions& actions_;
    Sender<StatusUpdate>& status_;
    mqtt::EventLoop& loop_;
    std::shared_ptr<Subscriptions> subscriptions_;
    std::shared_ptr<LinkState> link_state_;
    std::string host_name_;
    std::string device_id_;
    std::string button_configs_;  // the filter that reads them back
    std::optional<Result<std::set<std::string>>> owned_buttons_;  // see owned_buttons()
    bool owned_reloaded_ = false;
    std::set<std::string> told_other_pcs_;  // device names
    bool connected_ = true;
    // Since the link dropped: failed attempts, and the last reason told.
    long attempts_ = 0;
    std::string shown_reason_;
};

}  // namespace

namespace {

// Tells the command loop that the session is over, however it ends.
class SessionEndNotice {
public:
    explicit SessionEndNotice(CommandLoopStart& start) : start_(start) {}
    ~SessionEndNotice() { start_.session_ended(); }
    SessionEndNotice(const SessionEndNotice&) = delete;
    SessionEndNotice& operator=(const SessionEndNotice&) = delete;

private:
    CommandLoopStart& start_;
};

}  // namespace

Result<void> run_mqtt_session(const LinkContext& context, const config::Config& config, CommandLoopStart& start,
                              Sender<StatusUpdate> status, std::stop_token stop) {
    SessionEndNotice end_notice(start);
    const auto& actions = context.actions;
    const auto& timings = context.timings;
    std::function<Result<std::string>()> host_name_of =
        context.host_name ? context.host_name : std::function<Result<std::string>()>(platform::physical_host_name);
    auto host_name = host_name_of();
    if (!host_name)
        return fail("Failed to get hostname");
    auto device_id = device_id_for(*host_name);
    log::info(kLinkTarget, "Device ID: {}", device_id);
    log::info(kLinkTarget, "Configure Home Assistant using the YAML config in homeassistant_config.yaml");
    report(status, status::Info{fmt::format("Device ID: {}", device_id)});

    const auto& settings = config.mqtt;
    auto address = fmt::format("{}:{}", settings.broker, settings.port);
    log::info(kLinkTarget, "Connecting to MQTT broker at {}", address);
    report(status, status::Info{fmt::format("Connecting to {}...", address)});

    mqtt::Options options;
    options.client_id = device_id;
    options.host = settings.broker;
    options.port = settings.port;
    options.keep_alive = std::chrono::seconds(30);
    options.clean_session = true;
    options.connect_timeout = timings.connect_timeout;
    // Home Assistant shows the PC offline when the link ends without a goodbye.
    options.last_will = mqtt::LastWill{state_topic(device_id), "offline", 0, true};
    if (settings.username && settings.password) {
        log::info(kLinkTarget, "Using MQTT authentication with username: {}", *settings.username);
        report(status, status::Info{fmt::format("Authenticating as '{}'", *settings.username)});
        options.credentials = mqtt::Credentials{*settings.username, *settings.password};
    } else {
        log::warn(kLinkTarget, "No MQTT credentials configured - connecting without authentication");
        report(status, status::Error{"No MQTT credentials configured!"});
    }

    auto created = mqtt::EventLoop::create(options);
    if (!created)
        return fail(fmt::format("Failed to create MQTT client: {}", created.error().message()));
    auto& [client, loop] = *created;
    log::info(kLinkTarget, "Waiting for MQTT connection...");
    report(status, status::Info{"Waiting for MQTT broker response..."});

    std::string shown_status;
    for (int attempts = 0;;) {
        auto event = loop.poll_until(stop);
        if (!event)
            return {};
        if (!*event) {
            ++attempts;
            const auto& message = event->error().message();
            auto text = fmt::format("Connection error (attempt {}): {}", attempts, message);
            log::error(kLinkTarget, "{}", text);
            report(status, status::Error{text});
            auto pause = timings.retry_pause;
            if (attempts >= kConnectAttempts) {
                if (attempts == kConnectAttempts) {
                    report(status,
                           status::Error{"Failed to connect after 5 attempts. Check credentials and broker address."});
                    report_link_error(context, fmt::format("Failed to connect to MQTT broker: {}", message));
                }
                // A broker may come up later (a PC that starts before its
                // network): keep trying, less and less often.
                if (auto now = fmt::format("Not connected: {}", message); now != shown_status) {
                    report(status, status::NotConnected{now});
                    shown_status = std::move(now);
                }
                pause = backoff_pause(timings, attempts - kConnectAttempts);
                auto again = fmt::format("Trying to connect again in {} s", seconds_text(pause));
                log::info(kLinkTarget, "{}", again);
                report(status, status::Info{again});
            }
            if (!sleep_unless_stopped(pause, stop))
                return {};
            continue;
        }
        if (auto* ack = std::get_if<mqtt::ConnAck>(&**event)) {
            log::info(kLinkTarget, "✓ Connected to MQTT broker! ConnAck: {}", mqtt::debug_text(*ack));
            report(status, status::Connected{});
            report(status, status::Success{"Connected to Home Assistant!"});
            break;
        }
    }

    auto subscriptions = std::make_shared<Subscriptions>();
    auto link_state = std::make_shared<LinkState>();
    Session session(context, actions, status, loop, subscriptions, link_state, *host_name, device_id);
    report(status, status::Info{"Subscribing to command topics..."});
    for (const auto& button : kCommandButtons)
        session.subscribe(command_topic(device_id, button.key), std::string(button.key), "  Subscribed to: {}");
    if (auto profiles = config::load_notifications_config()) {
        // The holders of their keys first: a profile of another's key is
        // then refused, whatever the names' order.
        auto holders = key_holders(*profiles);
        for (bool holding : {true, false})
            for (const auto& [name, profile] : profiles->profiles)
                if (holders.contains(name) == holding)
                    session.subscribe(profile_command_topic(device_id, name), "notify_" + name,
                                      "  Subscribed to notification: {}", log::Level::debug);
    }
    report(status, status::Success{"Subscribed to command topics"});

    log::info(kLinkTarget, "Publishing MQTT autodiscovery messages...");
    report(status, status::Info{"Publishing autodiscovery..."});
    std::vector<Result<mqtt::Event>> early;
    TRY(publish_discovery(loop, *host_name, device_id, status, early));
    std::deque<Result<mqtt::Event>> deferred(std::make_move_iterator(early.begin()),
                                             std::make_move_iterator(early.end()));
    log::info(kLinkTarget, "✓ All discovery messages published successfully!");
    report(status, status::Success{"✓ Discovery messages sent!"});
    log::info(kLinkTarget, "Device ready! PC {}", *host_name);
    report(status, status::Success{"Device should now appear in Home Assistant!"});
    session.linked();

    // The command loop, a service of its own, runs from here on; its end,
    // or a stop, wakes the event loop.
    std::stop_source wake;
    std::stop_callback wake_on_stop(stop, [&wake] { wake.request_stop(); });
    std::stop_callback wake_on_end(start.loop_end(), [&wake] { wake.request_stop(); });
    start.ready(CommandLoopContext{client, device_id, subscriptions, link_state, actions, host_name_of,
                                   timings.offline_linger,
                                   [status](StatusUpdate update) mutable { report(status, std::move(update)); }});

    for (;;) {
        std::optional<Result<mqtt::Event>> event;
        if (!deferred.empty()) {
            event = std::move(deferred.front());
            deferred.pop_front();
        } else {
            event = loop.poll_until(wake.get_token());
        }
        if (!event)
            break;
        if (!session.handle(std::move(*event)))
            sleep_unless_stopped(timings.error_pause, wake.get_token());
        if (wake.stop_requested())
            break;
    }

    log::info(kLinkTarget, "Shutdown signal received, stopping MQTT event loop");
    // A clean disconnect sends no last will: say "offline" here unless the
    // command loop did after a shutdown or restart.
    if (!start.loop_said_offline())
        if (auto published = loop.publish(state_topic(device_id), 0, true, "offline"); !published)
            log::error(kLinkTarget, "Failed to publish offline status: {}", published.error().message());
    loop.disconnect(timings.disconnect_timeout);
    log::info(kLinkTarget, "MQTT client shutdown complete");
    // The program may run on (a shutdown that did not happen): the status
    // must not say connected.
    if (start.loop_said_offline())
        report(status, status::NotConnected{
                           "Disconnected from Home Assistant: the link was closed for a shutdown or restart"});
    else
        report(status, status::Disconnected{});
    return {};
}

void mqtt_task(const LinkContext& context, const config::Config& config, CommandLoopStart& start,
               Sender<StatusUpdate> status, std::stop_token stop) {
    auto ended = run_mqtt_session(context, config, start, std::move(status), stop);
    if (!ended)
        report_link_error(context, ended.error().message());
}

}  // namespace odb::ha
