#include "nowplaying/discord_rpc.h"

#include <unistd.h>

#include <charconv>
#include <thread>

#include "core/log.h"

namespace odb::nowplaying {
namespace {

constexpr char kTarget[] = "app_lib::discord";
constexpr int kReadyTests = 50;
constexpr auto kReadyPause = std::chrono::milliseconds(100);

}  // namespace

void DiscordRpc::start() {
    {
        std::lock_guard lock(client_mutex_);
        if (client_)
            return;
        DiscordIpcClient::Handlers handlers{
            [ready = ready_] {
                log::info(kTarget, "Discord RPC connected and ready");
                ready->store(true);
            },
            [] { log::warn(kTarget, "Discord RPC error"); }};
        client_ = std::make_unique<DiscordIpcClient>(app_id_, std::move(handlers));
        // Logged before the thread can report ready, so the two lines keep their order.
        log::info(kTarget, "Discord RPC starting (app_id: {})", app_id_);
        if (auto started = client_->start(); !started)
            log::warn(kTarget, "{}", started.error().message());
    }
    for (int test = 0; test < kReadyTests; ++test) {
        if (ready_->load())
            return;
        std::this_thread::sleep_for(kReadyPause);
    }
    log::warn(kTarget, "Discord RPC: timed out waiting for ready (Discord might not be running)");
}

void DiscordRpc::set_activity(const std::string& track, const std::string& artist) {
    if (!ready_->load())
        return;
    std::lock_guard lock(client_mutex_);
    if (!client_)
        return;
    if (auto sent = client_->request("SET_ACTIVITY", build_activity(track, artist)); !sent)
        log::warn(kTarget, "Failed to set Discord activity: {}", sent.error().message());
}

void DiscordRpc::clear_activity() {
    if (!ready_->load())
        return;
    std::lock_guard lock(client_mutex_);
    if (!client_)
        return;
    if (auto sent = client_->request("SET_ACTIVITY", OrderedJson{{"pid", ::getpid()}}); !sent)
        log::warn(kTarget, "Failed to clear Discord activity: {}", sent.error().message());
}

OrderedJson build_activity(const std::string& track, const std::string& artist) {
    return OrderedJson{{"pid", ::getpid()},
                       {"activity",
                        {{"details", track},
                         {"state", artist},
                         {"assets", {{"large_image", "music"}, {"large_text", "Orvanta Bridge"}}}}}};
}

std::optional<std::uint64_t> parse_discord_app_id(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace odb::nowplaying
