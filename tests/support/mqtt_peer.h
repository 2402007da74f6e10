#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace odb::testing {

// A second MQTT client beside the program (libmosquitto on its own thread):
// it records what arrives on its subscriptions and presses buttons.
class MqttPeer {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
        int qos = 0;
    };

    // Connects to 127.0.0.1:port and waits for the acknowledgement; check connected().
    explicit MqttPeer(int port, const std::string& client_id = "test-peer", const std::string& username = {},
                      const std::string& password = {});
    ~MqttPeer();
    MqttPeer(const MqttPeer&) = delete;
    MqttPeer& operator=(const MqttPeer&) = delete;

    bool connected() const { return connected_; }

    // Subscribes and waits for the broker's acknowledgement (so retained
    // messages arrive after it).
    bool subscribe(const std::string& filter, int qos = 1);
    // Publishes and waits until the broker has it (QoS 1).
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);

    std::vector<Message> messages() const;
    // Messages on one topic, oldest first.
    std::vector<Message> messages_on(const std::string& topic) const;
    // Waits until `ready` holds for the messages so far.
    bool wait_for(const std::function<bool(const std::vector<Message>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for a message on `topic` (the n-th one, counting from 1).
    std::optional<Message> wait_for_message(const std::string& topic, std::size_t n = 1,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    static void on_connect(struct mosquitto*, void* self, int code);
    static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* message);
    static void on_subscribe(struct mosquitto*, void* self, int id, int, const int*);
    static void on_publish(struct mosquitto*, void* self, int id);
    bool wait_for_id(std::vector<int>& done, int id);

    struct mosquitto* mosq_ = nullptr;
    bool connected_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<int> connack_;
    std::vector<Message> messages_;
    std::vector<int> subscribed_;
    std::vector<int> published_;
};

// What a new subscriber gets as the retained message of `topic` (a peer of
// its own, within 10 s); none when nothing retained arrives.
std::optional<MqttPeer::Message> retained_message(int port, const std::string& topic);

}  // namespace odb::testing
