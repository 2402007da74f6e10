#include "vcam/go2rtc_relay.h"

#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/debug_format.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/folders.h"
#include "platform/mapped_file.h"
#include "vcam/stream_url.h"
#include "vcam/tool_lookup.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr char kConfigName[] = "go2rtc_config.yaml";

// Ends a relay taken out of the slot, under the slot's lock: it is gone,
// and port 1984 free, before another start can store its own.
void end_relay(const platform::Process& relay) {
    relay.kill();
    (void)relay.wait();
}

}  // namespace

std::string yaml_double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::string_view rest = text.substr(i);
        switch (byte) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\0': out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02X}", byte);
        } else if (byte == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) < 0xA0) {
            // U+0080..U+009F: C1 controls, the next line among them.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(rest[1]));
            ++i;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            out += rest[2] == '\xA8' ? "\\L" : "\\P";
            i += 2;
        } else if (rest.starts_with("\xEF\xBB\xBF")) {
            out += "\\uFEFF";
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string go2rtc_config_text(std::string_view source_url) {
    return fmt::format(
        "streams:\n"
        "  camera: \"{}\"\n"
        "\n"
        "api:\n"
        "  listen: \"127.0.0.1:1984\"\n"
        "\n"
        "rtsp:\n"
        "  listen: \"127.0.0.1:8554\"\n"
        "\n"
        "webrtc:\n"
        "  listen: \"127.0.0.1:8555\"\n"
        "  candidates:\n"
        "    - \"127.0.0.1:8555\"\n"
        "\n"
        // HomeKit's SRTP listener would otherwise serve every interface.
        "srtp:\n"
        "  listen: \"\"\n"
        "\n"
        "log:\n"
        "  level: debug",
        yaml_double_quoted(source_url));
}

Result<std::filesystem::path> write_go2rtc_config(std::string_view source_url) {
    auto runtime = TRY(platform::runtime_dir());
    // Both levels: the fallback under /tmp is a folder anyone could have made.
    TRY(platform::ensure_private_folder(runtime));
    auto folder = runtime / kAppIdentifier;
    TRY(platform::ensure_private_folder(folder));
    auto path = folder / kConfigName;
    TRY(replace_file_atomically(path, go2rtc_config_text(source_url), 0600));
    return path;
}

Result<std::string> start_go2rtc_stream(app::Application& app, const RelaySlot& slot, std::string_view url) {
    log::info(kTarget, "Starting go2rtc stream for URL: {}", mask_url_credentials(url));

    // First of all, so that a start that fails leaves no relay running.
    {
        auto running = slot->lock();
        if (auto earlier = std::exchange(*running, std::nullopt)) {
            log::info(kTarget, "Stopping existing go2rtc process");
            end_relay(*earlier);
        }
    }

    TRY(check_relay_source(url));
    auto program = TRY(find_go2rtc(app));
    log::info(kTarget, "Found go2rtc at: {}", debug_quoted(program.string()));

    auto config = write_go2rtc_config(relay_source_url(url));
    if (!config)
        return fail(fmt::format("Failed to write go2rtc config: {}", config.error().message()));
    log::info(kTarget, "Created go2rtc config at: {}", debug_quoted(config->string()));

    auto relay = platform::Process::start({
        .program = program.string(),
        .arguments = {"-config", config->string()},
        // Its debug log is never read; discarded, it can never block it.
        .output = platform::ProcessOutput::discard,
        .log_target = kTarget,
        .kill_at_shutdown = true,
    });
    if (!relay)
        return fail(fmt::format("Failed to start go2rtc: {}", relay.error().message()));
    log::info(kTarget, "go2rtc process started with PID: {}", relay->pid());

    // A start that overlapped this one may have stored its relay meanwhile:
    // the slot never loses a running relay without ending it.
    {
        auto running = slot->lock();
        if (auto overlapping = std::exchange(*running, std::move(*relay)))
            end_relay(*overlapping);
    }

    std::this_thread::sleep_for(kRelayStartWait);
    log::info(kTarget, "go2rtc WebSocket URL: {}", kRelayWebSocketUrl);
    return std::string(kRelayWebSocketUrl);
}

void stop_go2rtc_stream(const RelaySlot& slot) {
    log::info(kTarget, "Stopping go2rtc stream");
    auto running = slot->lock();
    auto relay = std::exchange(*running, std::nullopt);
    if (!relay) {
        log::info(kTarget, "No go2rtc process to stop");
        return;
    }
    log::info(kTarget, "Killing go2rtc process");
    end_relay(*relay);
    log::info(kTarget, "go2rtc process stopped");
}

}  // namespace odb::vcam
