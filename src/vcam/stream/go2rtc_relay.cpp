#include "vcam/stream/go2rtc_relay.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/debug_format.h"
#include "core/log.h"
#include "core/regular_file.h"
#include "core/version.h"
#include "platform/folders.h"
#include "platform/mapped_file.h"
#include "platform/process_facts.h"
#include "platform/process_handle.h"
#include "vcam/stream/relay_listeners.h"
#include "vcam/stream/stream_url.h"
#include "vcam/tools/tool_lookup.h"

namespace odb::vcam {
namespace {

constexpr char kTarget[] = "app_lib";
constexpr char kConfigName[] = "go2rtc_config.yaml";
constexpr char kRecordName[] = "go2rtc.pid";
constexpr std::size_t kRecordLimit = 256;
// The address the stream page's player is framed from.
constexpr char kRelayApiAddress[] = "127.0.0.1:1984";

Result<std::filesystem::path> private_folder() {
    auto runtime = TRY(platform::runtime_dir());
    // Both levels: the fallback under /tmp is a folder anyone could have made.
    TRY(platform::ensure_private_folder(runtime));
    auto folder = runtime / kAppIdentifier;
    TRY(platform::ensure_private_folder(folder));
    return folder;
}

// The relay's record: "relay PID START" and "owner PID START" (start times in
// clock ticks since boot), so that the next run can tell the relay from a
// process that took its pid since, and a relay of its own from another's.
std::string record_text(pid_t relay, std::uint64_t relay_start, pid_t owner, std::uint64_t owner_start) {
    return fmt::format("relay {} {}\nowner {} {}\n", relay, relay_start, owner, owner_start);
}

struct RelayRecord {
    pid_t relay = -1;
    std::uint64_t relay_start = 0;
    pid_t owner = -1;
    std::uint64_t owner_start = 0;
};

std::optional<RelayRecord> parse_record(const std::string& text) {
    int relay = -1;
    int owner = -1;
    unsigned long long relay_start = 0;
    unsigned long long owner_start = 0;
    if (std::sscanf(text.c_str(), "relay %d %llu\nowner %d %llu", &relay, &relay_start, &owner, &owner_start) != 4 ||
        relay <= 1 || owner <= 1)
        return std::nullopt;
    return RelayRecord{relay, relay_start, owner, owner_start};
}

// Whatever another process put at the record's place: only a small regular
// file is read, never through a link, and a FIFO there cannot make us wait.
std::optional<std::string> read_record(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
        return std::nullopt;
    auto text = read_regular_file(path, kRecordLimit, Links::refuse, "the record is larger than any of ours");
    if (!text) {
        log::warn(kTarget, "Could not read {}: {}", path.string(), text.error().message());
        return std::nullopt;
    }
    return std::move(*text);
}

// Whether the process runs as recorded (the same start): a look that failed
// is no "no".
platform::ProcessAnswer runs_as_recorded(pid_t pid, std::uint64_t start_time) {
    auto stat = platform::read_process_stat(pid);
    if (!stat)
        return platform::answer_of(stat.error());
    return !stat->ended() && stat->start_time == start_time ? platform::ProcessAnswer::yes
                                                            : platform::ProcessAnswer::no;
}

// A look that could not tell is asked again this often, this long apart,
// before the record is kept for a later look.
constexpr int kRecordLooks = 4;
constexpr auto kRecordLookPause = std::chrono::milliseconds(250);

void write_record(const platform::Process& relay) {
    auto folder = private_folder();
    auto relay_stat = platform::read_process_stat(relay.pid());
    auto own_stat = platform::read_process_stat(::getpid());
    if (!folder || !relay_stat || !own_stat)
        return;  // the parent-death signal still ends it with the program
    (void)replace_file_atomically(*folder / kRecordName,
                                  record_text(relay.pid(), relay_stat->start_time, ::getpid(), own_stat->start_time),
                                  0600);
}

// Forgets the record when it names this relay.
void remove_record_of(pid_t relay) {
    auto folder = private_folder();
    if (!folder)
        return;
    auto path = *folder / kRecordName;
    std::error_code error;
    auto record = parse_record(read_record(path).value_or(""));
    if (record && record->relay == relay)
        std::filesystem::remove(path, error);
}

// Ends a relay taken out of the slot, under the slot's lock: it is gone,
// and port 1984 free, before another start can store its own.
void end_relay(const platform::Process& relay) {
    relay.kill();
    (void)relay.wait();
    remove_record_of(relay.pid());
}

// Whether the relay came up as the page needs it: still running, and the
// listener on 127.0.0.1:1984 its own (another program there would have
// its page framed as the camera's).
Result<void> check_relay_serves(const platform::Process& relay) {
    if (auto ended = relay.wait_for(std::chrono::milliseconds(0)))
        return fail(fmt::format("go2rtc ended at once ({})", ended->text()));
    auto addresses = listening_addresses_of(relay.pid());
    if (!addresses)
        return fail(fmt::format("go2rtc could not be checked: {}", addresses.error().message()));
    if (std::ranges::find(*addresses, std::string(kRelayApiAddress)) == addresses->end())
        return fail(fmt::format("go2rtc does not listen on {}; another program may hold it", kRelayApiAddress));
    return {};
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
        // go2rtc registers only the API paths listed here: the static pages
        // ("/", the player) and the WebSocket the player talks over. Its
        // configuration (/api/config) and stream list are not served.
        "  allow_paths:\n"
        "    - \"/\"\n"
        "    - \"/api/ws\"\n"
        "\n"
        // The page plays over WebRTC: no RTSP or RTMP server is needed.
        "rtsp:\n"
        "  listen: \"\"\n"
        "\n"
        "rtmp:\n"
        "  listen: \"\"\n"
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
    auto path = TRY(private_folder()) / kConfigName;
    TRY(replace_file_atomically(path, go2rtc_config_text(source_url), 0600));
    return path;
}

Result<std::string> start_go2rtc_stream(app::Application& app, const RelaySlot& slot, std::string_view url) {
    // The log masks the logins of every address it is given.
    log::info(kTarget, "Starting go2rtc stream for URL: {}", url);

    // First of all, so that a start that fails leaves no relay running.
    {
        auto running = slot->lock();
        if (auto earlier = std::exchange(*running, std::nullopt)) {
            log::info(kTarget, "Stopping existing go2rtc process");
            end_relay(*earlier);
        }
    }

    TRY(check_relay_source(url));
    // Never a second relay beside one an earlier run left on the port.
    if (auto earlier = end_relay_of_earlier_run(); !earlier)
        return fail(fmt::format("Failed to start go2rtc: {}", earlier.error().message()));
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
        // It serves the camera, login and all: not a moment past the program.
        .end_with_program = true,
    });
    if (!relay)
        return fail(fmt::format("Failed to start go2rtc: {}", relay.error().message()));
    log::info(kTarget, "go2rtc process started with PID: {}", relay->pid());
    write_record(*relay);
    platform::Process started = *relay;

    // A start that overlapped this one may have stored its relay meanwhile:
    // the slot never loses a running relay without ending it.
    {
        auto running = slot->lock();
        if (auto overlapping = std::exchange(*running, std::move(*relay)))
            end_relay(*overlapping);
    }

    std::this_thread::sleep_for(kRelayStartWait);
    if (auto serving = check_relay_serves(started); !serving) {
        // Ended here unless another start or a stop has taken it already.
        {
            auto running = slot->lock();
            if (*running && running->value().pid() == started.pid())
                running->reset();
        }
        end_relay(started);
        return fail(fmt::format("Failed to start go2rtc: {}", serving.error().message()));
    }
    log::info(kTarget, "go2rtc WebSocket URL: {}", kRelayWebSocketUrl);
    return std::string(kRelayWebSocketUrl);
}

platform::CheckedProcess earlier_relay(pid_t pid, std::uint64_t start_time) {
    auto folder = private_folder();
    if (!folder)
        return {platform::ProcessAnswer::cannot_tell, std::nullopt};
    auto config = *folder / kConfigName;
    // Ours: the process the record names, started as a relay on our configuration.
    return platform::check_process(pid, [&](pid_t) {
        if (auto same = runs_as_recorded(pid, start_time); same != platform::ProcessAnswer::yes)
            return same;
        auto arguments = platform::read_process_arguments(pid);
        if (!arguments)
            return platform::answer_of(arguments.error());
        return arguments->size() == 3 && (*arguments)[1] == "-config" && (*arguments)[2] == config.string()
                   ? platform::ProcessAnswer::yes
                   : platform::ProcessAnswer::no;
    });
}

void end_earlier_relay(const platform::ProcessHandle& relay) {
    log::info(kTarget, "Stopping go2rtc process {} left by an earlier run", relay.pid());
    // Stopped, it cannot end and give its number away: if the handle still
    // says it runs after its group was read, the group it leads is the relay's.
    if (relay.signal(SIGSTOP)) {
        auto stat = platform::read_process_stat(relay.pid());
        if (stat && stat->group == relay.pid() && relay.running())
            ::kill(-relay.pid(), SIGKILL);
    }
    (void)relay.signal(SIGKILL);
}

Result<void> end_relay_of_earlier_run() {
    // Nothing is made at start-up, and most starts find no record.
    std::error_code missing;
    auto runtime = platform::runtime_dir();
    if (!runtime || !std::filesystem::exists(*runtime / kAppIdentifier / kRecordName, missing))
        return {};
    auto folder = private_folder();
    if (!folder)
        return {};
    auto path = *folder / kRecordName;
    auto text = read_record(path);
    if (!text)
        return {};
    auto record = parse_record(*text);
    for (int look = 1; record; ++look) {
        // Its owner still runs (this run, or another instance): the relay is theirs.
        auto owner = runs_as_recorded(record->owner, record->owner_start);
        if (owner == platform::ProcessAnswer::yes)
            return {};
        auto relay = owner == platform::ProcessAnswer::no ? earlier_relay(record->relay, record->relay_start)
                                                          : platform::CheckedProcess{platform::ProcessAnswer::cannot_tell, std::nullopt};
        if (relay.handle)
            end_earlier_relay(*relay.handle);
        if (relay.answer != platform::ProcessAnswer::cannot_tell)
            break;
        // A relay that may still run keeps its record: the next look (a
        // start of the stream asks again) may tell.
        if (look == kRecordLooks) {
            log::warn(kTarget, "Could not tell whether go2rtc process {} left by an earlier run still runs",
                      record->relay);
            return fail(fmt::format("go2rtc process {} left by an earlier run may still hold {}", record->relay,
                                    kRelayApiAddress));
        }
        std::this_thread::sleep_for(kRecordLookPause);
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    return {};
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
