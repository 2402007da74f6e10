#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace odb::platform::gtk {

// The pages' origin: every route of the embedded interface lives under it.
inline constexpr std::string_view ui_scheme = "orvanta";
inline constexpr std::string_view ui_origin = "orvanta://app";
// The name of the script message handler the pages post to.
inline constexpr std::string_view bridge_handler_name = "odb";

// A route ("/", "/toast?title=x") becomes an address of our origin; an
// absolute address ("file:///...", "http://...") stays as it is.
std::string page_address(std::string_view url);

// Whether an address belongs to our origin (and so may use the bridge).
bool is_own_page(std::string_view address);


// The script injected at document start into the top frame of our pages:
// it sets window.__ODB__ with the window's label and token, the calls and
// the reply and event dispatch.
std::string bridge_user_script(std::string_view label, std::string_view token);

enum class MessageKind { invoke, shell };

struct BridgeMessage {
    nlohmann::json id;  // echoed back in the reply: a string or a number
    MessageKind kind = MessageKind::invoke;
    std::string name;
    // The JSON text of the arguments object as the page wrote it ("{}" when
    // none): only checked here, read by the command on its own thread.
    std::string arguments = "{}";
};

// Reads the envelope of one posted message (token, id, kind, name) and
// checks its arguments without building them; a message without the
// expected token, or not of the expected form, is an error (and is dropped
// by the caller).
Result<BridgeMessage> parse_bridge_message(std::string_view json, std::string_view token);

// The scripts that hand a reply or an event to the page. `json` is
// well-formed JSON text and goes in as written (records keep their field
// order), with characters outside ASCII escaped.
std::string reply_script(const nlohmann::json& id, bool ok, std::string_view json);
std::string event_script(std::string_view event, std::string_view payload_json);
// A text as a JSON string for those scripts; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace odb::platform::gtk
