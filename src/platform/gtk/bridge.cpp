#include "platform/gtk/bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <glib.h>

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
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string page_address(std::string_view url) {
    std::string text(url);
    if (g_uri_peek_scheme(text.c_str()) != nullptr)
        return text;
    if (text.empty() || text.front() != '/')
        text.insert(text.begin(), '/');
    return std::string(ui_origin) + text;
}

bool is_own_page(std::string_view address) {
    const std::string prefix = std::string(ui_origin) + "/";
    return address.starts_with(prefix) || address == ui_origin;
}


std::string bridge_user_script(std::string_view label, std::string_view token) {
    std::string script(bridge_script_template);
    replace_all(script, "__ODB_LABEL__", script_literal(nlohmann::json(std::string(label))));
    replace_all(script, "__ODB_TOKEN__", script_literal(nlohmann::json(std::string(token))));
    return script;
}

Result<BridgeMessage> parse_bridge_message(std::string_view json, std::string_view token) {
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return fail("the message is not a JSON object");
    auto token_field = value.find("token");
    if (token_field == value.end() || !token_field->is_string() || !constant_time_equal(token_field->get_ref<const std::string&>(), token))
        return fail("the message carries no valid token");
    BridgeMessage message;
    auto id = value.find("id");
    if (id == value.end() || !(id->is_string() || id->is_number_integer()))
        return fail("the message has no call id");
    message.id = *id;
    auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string())
        return fail("the message has no kind");
    if (*kind == "invoke")
        message.kind = MessageKind::invoke;
    else if (*kind == "shell")
        message.kind = MessageKind::shell;
    else
        return fail(fmt::format("unknown message kind {}", kind->dump()));
    auto name = value.find("name");
    if (name == value.end() || !name->is_string())
        return fail("the message has no name");
    message.name = name->get<std::string>();
    auto arguments = value.find("args");
    if (arguments != value.end() && !arguments->is_null()) {
        if (!arguments->is_object())
            return fail("the message's arguments are not an object");
        message.arguments = *arguments;
    }
    return message;
}

std::string reply_script(const nlohmann::json& id, bool ok, const nlohmann::ordered_json& value) {
    return fmt::format("window.__ODB__ && window.__ODB__.reply({}, {}, {});", script_literal(id), ok ? "true" : "false",
                       script_literal(value));
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    return fmt::format("window.__ODB__ && window.__ODB__.event({}, {});", script_literal(nlohmann::json(std::string(event))),
                       script_literal(payload));
}

}  // namespace odb::platform::gtk
