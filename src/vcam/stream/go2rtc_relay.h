#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/application.h"
#include "core/error.h"
#include "core/shared.h"
#include "platform/process.h"
#include "platform/session_process.h"

namespace odb::vcam {

// What the stream page connects to once the relay runs; fixed, as the
// relay's API listens on that port (the page's player is on it too).
inline constexpr char kRelayWebSocketUrl[] = "ws://127.0.0.1:1984/api/ws?src=camera";
// The relay is given this long to open its listeners before the page loads
// its player; nothing asks the relay whether it is ready.
inline constexpr auto kRelayStartWait = std::chrono::seconds(3);

// The text inside double quotes in YAML: backslash and double quote
// escaped, control and line-break characters as YAML escapes, so that no
// address can end the quoted text or add keys to the file.
std::string yaml_double_quoted(std::string_view text);

// go2rtc_config.yaml for one source: the stream named camera, only the
// listeners the stream page uses (the API with the player's pages and its
// WebSocket, WebRTC), all on the loopback interface, debug logging. Any
// local process can reach them while the relay runs.
std::string go2rtc_config_text(std::string_view source_url);

// Writes the configuration into the program's private runtime folder
// ($XDG_RUNTIME_DIR/io.orvanta.deskbridge, mode 0700) with mode 0600,
// through a temporary file and a rename; the file's path.
Result<std::filesystem::path> write_go2rtc_config(std::string_view source_url);

using RelaySlot = SharedHandle<std::optional<platform::Process>>;

// start_go2rtc_stream: stops the relay that runs, checks and writes the
// source, starts go2rtc (ended by the kernel when the program ends, and named
// in a record beside its configuration) and keeps it in the slot; after
// kRelayStartWait (no lock held) the WebSocket address once the relay still
// runs and holds 127.0.0.1:1984 itself, else it is ended and the error.
Result<std::string> start_go2rtc_stream(app::Application& app, const RelaySlot& slot, std::string_view url);

// stop_go2rtc_stream: kills and reaps the relay in the slot, if any.
void stop_go2rtc_stream(const RelaySlot& slot);

// At start-up and before every start: kills the relay a record of an
// earlier run names when that run is over and the process is still that
// relay (same start time, started on our configuration), and forgets the
// record. Where a look cannot tell (asked a few times), the record is kept
// and the error says a relay may still hold the port.
Result<void> end_relay_of_earlier_run();

// Whether process `pid` is still the relay an earlier run recorded; with
// yes, a handle opened before the check, so what is sent through it
// reaches that relay or nothing.
platform::CheckedProcess earlier_relay(pid_t pid, std::uint64_t start_time);
// Kills it, and its process group while it still leads that group.
void end_earlier_relay(const platform::ProcessHandle& relay);

}  // namespace odb::vcam
