/*
 * Turns the bridge's traffic into text and back: page addresses of the embedded origin, the user
 * script with a window's label and token filled in, the parsing of a posted message, and the
 * scripts that carry replies and events to the page. Every value put into a script passes through
 * script_literal or json_scan::ascii, so it enters as an ASCII JSON literal.
 */
#include "platform/gtk/bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <glib.h>

#include "core/json_scan.h"
#include "platform/gtk/bridge_script.h"
#include "platform/linux/secret_token.h"

namespace odb::platform::gtk {
namespace {

// JSON as a JavaScript literal: ASCII only, so no line separator or
// non-UTF-8 byte can change the meaning of the script around it.
template <class Json>
std::string script_literal(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}


void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains `from` is
    // not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string page_address(std::string_view url) {
    std::string text(url);
    if (g_uri_peek_scheme(text.c_str()) != nullptr)
        return text;
    // "toast?title=x" gains a leading slash and becomes ui_origin + "/toast?title=x"; an empty
    // route becomes ui_origin + "/".
    if (text.empty() || text.front() != '/')
        text.insert(text.begin(), '/');
    return std::string(ui_origin) + text;
}

bool is_own_page(std::string_view address) {
    const std::string prefix = std::string(ui_origin) + "/";
    // The prefix ends with a slash, so an origin that merely begins with the same characters, such
    // as ui_origin + "x", does not match, while the bare origin does.
    return address.starts_with(prefix) || address == ui_origin;
}


std::string bridge_user_script(std::string_view label, std::string_view token) {
    std::string script(bridge_script_template);
    replace_all(script, "__ODB_LABEL__", script_literal(nlohmann::json(std::string(label))));
    replace_all(script, "__ODB_TOKEN__", script_literal(nlohmann::json(std::string(token))));
    return script;
}

Result<BridgeMessage> parse_bridge_message(std::string_view json, std::string_view token) {
    auto members = json_scan::members(json);
    if (!members)
        return fail("the message is not a JSON object");
    // The last of a key given twice counts, as when the message was parsed whole.
    auto member = [&](std::string_view key) -> const json_scan::Member* {
        for (auto it = members->rbegin(); it != members->rend(); ++it)
            if (it->key == key)
                return &*it;
        return nullptr;
    };
    auto text_field = [&](std::string_view key) -> std::optional<std::string> {
        auto found = member(key);
        return found && found->kind == json_scan::Kind::string ? json_scan::string_value(found->value)
                                                                : std::nullopt;
    };

    // The token is checked before any other field, so a message without a valid one is refused
    // with this error alone.
    auto sent_token = text_field("token");
    if (!sent_token || !constant_time_equal(*sent_token, token))
        return fail("the message carries no valid token");
    BridgeMessage message;
    auto id = member("id");
    if (id && id->kind == json_scan::Kind::string)
        message.id = *json_scan::string_value(id->value);
    else if (id && id->kind == json_scan::Kind::number && nlohmann::json::parse(id->value).is_number_integer())
        message.id = nlohmann::json::parse(id->value);
    else
        return fail("the message has no call id");
    auto kind = text_field("kind");
    if (!kind)
        return fail("the message has no kind");
    if (*kind == "invoke")
        message.kind = MessageKind::invoke;
    else if (*kind == "shell")
        message.kind = MessageKind::shell;
    else
        return fail(fmt::format("unknown message kind {}", nlohmann::json(*kind).dump()));
    auto name = text_field("name");
    if (!name)
        return fail("the message has no name");
    message.name = std::move(*name);
    // The message was scanned whole: the arguments are not scanned again.
    if (auto arguments = member("args")) {
        // An absent or null args keeps the default "{}"; an object is kept as its raw text.
        if (arguments->kind == json_scan::Kind::object)
            message.arguments = std::string(arguments->value);
        else if (arguments->kind != json_scan::Kind::null)
            return fail("the message's arguments are not an object");
    }
    return message;
}

std::string reply_script(const nlohmann::json& id, bool ok, std::string_view json) {
    // The leading test makes the script do nothing in a page without window.__ODB__. Id 7, ok, and
    // json {"a":1} give window.__ODB__ && window.__ODB__.reply(7, true, {"a":1});
    return fmt::format("window.__ODB__ && window.__ODB__.reply({}, {}, {});", script_literal(id), ok ? "true" : "false",
                       json_scan::ascii(json));
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__ODB__ && window.__ODB__.event({}, {});", json_string(event),
                       json_scan::ascii(payload_json));
}

std::string json_string(std::string_view text) { return script_literal(nlohmann::json(std::string(text))); }

}  // namespace odb::platform::gtk
