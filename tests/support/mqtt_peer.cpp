/*
 * A libmosquitto client for tests that connects to a loopback broker and runs the library's
 * network loop on its own thread. The four static callbacks find the peer through the userdata
 * pointer given to mosquitto_new. Under mutex_ they record the CONNACK code, each incoming message
 * and the ids of acknowledged subscribes and publishes, and they notify changed_ each time.
 * Test-thread calls block on changed_ against those records: the constructor waits for the
 * CONNACK, subscribe and publish wait for their message id, and wait_for and wait_for_message wait
 * on the message list. Every wait is bounded, 10 s unless a timeout is given.
 */
#include "support/mqtt_peer.h"

#include <mosquitto.h>

#include <algorithm>

namespace odb::testing {

using namespace std::chrono_literals;

MqttPeer::MqttPeer(int port, const std::string& client_id, const std::string& username, const std::string& password) {
    mosquitto_lib_init();
    // Passing this as userdata is how the static callbacks reach the peer; clean session true
    // means the broker keeps no state for this client id between peers.
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    if (!mosq_)
        return;
    // The callbacks are set before connecting and before the loop thread starts, so no CONNACK or
    // message can arrive with no handler.
    mosquitto_connect_callback_set(mosq_, &MqttPeer::on_connect);
    mosquitto_message_callback_set(mosq_, &MqttPeer::on_message);
    mosquitto_subscribe_callback_set(mosq_, &MqttPeer::on_subscribe);
    mosquitto_publish_callback_set(mosq_, &MqttPeer::on_publish);
    if (!username.empty())
        mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
    // The 30 is the keepalive in seconds.
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        return;
    // From here on the callbacks run on the loop thread, which is why every record they touch is
    // read and written only under mutex_.
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        return;
    std::unique_lock lock(mutex_);
    // With no CONNACK within 10 s, connack_ stays empty and the comparison with 0 is false; a
    // refusal such as a wrong password gives a nonzero code, also false.
    changed_.wait_for(lock, 10s, [&] { return connack_.has_value(); });
    connected_ = connack_ == 0;
}

MqttPeer::~MqttPeer() {
    if (!mosq_)
        return;
    // Disconnect goes out while the loop thread still runs; loop_stop with force false then joins
    // that thread, so no callback runs once mosquitto_destroy has freed the client.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void MqttPeer::on_connect(struct mosquitto*, void* self, int code) {
    auto& peer = *static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer.mutex_);
    // code is the broker's CONNACK result, 0 when the connection is accepted.
    peer.connack_ = code;
    peer.changed_.notify_all();
}

void MqttPeer::on_message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto& peer = *static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer.mutex_);
    // The payload is copied with its explicit length, as it is not nul-terminated and may hold
    // zero bytes; the library's message lives only for this call.
    peer.messages_.push_back({message->topic,
                              std::string(static_cast<const char*>(message->payload),
                                          static_cast<std::size_t>(message->payloadlen)),
                              message->retain, message->qos});
    peer.changed_.notify_all();
}

void MqttPeer::on_subscribe(struct mosquitto*, void* self, int id, int, const int*) {
    auto& peer = *static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer.mutex_);
    // id is the one mosquitto_subscribe wrote out; the granted QoS values are ignored.
    peer.subscribed_.push_back(id);
    peer.changed_.notify_all();
}

void MqttPeer::on_publish(struct mosquitto*, void* self, int id) {
    auto& peer = *static_cast<MqttPeer*>(self);
    std::lock_guard lock(peer.mutex_);
    peer.published_.push_back(id);
    peer.changed_.notify_all();
}

// The predicate is checked before the first wait, so an acknowledgement the loop thread recorded
// before this call is still found; ids are never removed.
bool MqttPeer::wait_for_id(std::vector<int>& done, int id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return std::find(done.begin(), done.end(), id) != done.end(); });
}

bool MqttPeer::subscribe(const std::string& filter, int qos) {
    int id = 0;
    if (!mosq_ || mosquitto_subscribe(mosq_, &id, filter.c_str(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    return wait_for_id(subscribed_, id);
}

bool MqttPeer::publish(const std::string& topic, const std::string& payload, bool retain) {
    int id = 0;
    // QoS is fixed at 1, so on_publish fires on the broker's PUBACK, once the broker holds the
    // message.
    if (!mosq_ || mosquitto_publish(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                    retain) != MOSQ_ERR_SUCCESS)
        return false;
    return wait_for_id(published_, id);
}

std::vector<MqttPeer::Message> MqttPeer::messages() const {
    std::lock_guard lock(mutex_);
    // A copy taken under the lock, so callers can iterate while the loop thread keeps appending.
    return messages_;
}

std::vector<MqttPeer::Message> MqttPeer::messages_on(const std::string& topic) const {
    std::vector<Message> result;
    for (auto& message : messages())
        if (message.topic == topic)
            result.push_back(message);
    return result;
}

bool MqttPeer::wait_for(const std::function<bool(const std::vector<Message>&)>& ready,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // ready runs with mutex_ held, so it must not call messages() or anything else that locks the
    // same non-recursive mutex.
    return changed_.wait_for(lock, timeout, [&] { return ready(messages_); });
}

std::optional<MqttPeer::Message> MqttPeer::wait_for_message(const std::string& topic, std::size_t n,
                                                            std::chrono::milliseconds timeout) const {
    std::optional<Message> found;
    wait_for(
        [&](const std::vector<Message>& messages) {
            // Counts matches from 1: for messages on topics [t, u, t] with topic t and n 2, seen
            // reaches 2 at the third message, which is returned.
            std::size_t seen = 0;
            for (const auto& message : messages)
                if (message.topic == topic && ++seen == n) {
                    found = message;
                    return true;
                }
            return false;
        },
        timeout);
    // Stays empty when the timeout passes first.
    return found;
}

void MqttPeer::clear() {
    std::lock_guard lock(mutex_);
    // Only messages are cleared; acknowledged subscribe and publish ids stay.
    messages_.clear();
}

std::optional<MqttPeer::Message> retained_message(int port, const std::string& topic) {
    MqttPeer late(port, "late-peer");
    if (!late.subscribe(topic))
        return std::nullopt;
    auto message = late.wait_for_message(topic, 1, std::chrono::seconds(10));
    // A live publish arriving in the window has retain false and is refused rather than taken for
    // the retained one.
    if (message && !message->retain)
        return std::nullopt;
    return message;
}

}  // namespace odb::testing
