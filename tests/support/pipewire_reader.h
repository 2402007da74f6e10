#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace odb::testing {

// A node as pw-dump lists it: its id and every property of its info.
struct PipeWireNode {
    std::uint32_t id = 0;
    std::map<std::string, std::string> properties;
    std::string property(const std::string& key) const {
        auto found = properties.find(key);
        return found == properties.end() ? std::string() : found->second;
    }
};

// The nodes of the daemon at `remote` (pw-dump); none when it does not answer.
std::optional<std::vector<PipeWireNode>> list_pipewire_nodes(const std::string& remote);
std::optional<PipeWireNode> find_pipewire_node(const std::string& remote, const std::string& node_name);

enum class VideoFormat { nv12, yuy2, i420 };

// A camera consumer: an input stream of its own that asks the node for one
// pixel format and links itself to it through the link factory (no session
// manager links anything here). Keeps every frame's bytes as received.
class PipeWireFrameReader {
public:
    PipeWireFrameReader(const std::string& remote, std::uint32_t node_id, VideoFormat format = VideoFormat::nv12);
    ~PipeWireFrameReader();
    PipeWireFrameReader(const PipeWireFrameReader&) = delete;
    PipeWireFrameReader& operator=(const PipeWireFrameReader&) = delete;

    bool connected() const { return connected_; }
    // Waits until a frame that `accept` takes has arrived (from now on or
    // already waiting as the newest).
    bool wait_for_frame(const std::function<bool(const std::vector<std::uint8_t>&)>& accept,
                        std::chrono::milliseconds limit);
    std::vector<std::uint8_t> newest_frame();
    std::uint64_t frames_received();
    // Frames whose bytes differ from the frame before them (the first frame
    // counts): a camera repeats its newest picture at its own pace, so this
    // is how many new pictures reached the consumer.
    std::uint64_t frames_changed();
    // The negotiated size, 0 until the format is fixed.
    std::uint32_t width();
    std::uint32_t height();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    bool connected_ = false;
};

}  // namespace odb::testing
