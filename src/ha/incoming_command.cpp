/*
 * Maps a subscribed command name and its payload onto one IncomingCommand alternative, trimming
 * Unicode white space from a "notify" payload with GLib's UTF-8 helpers.
 */
#include "ha/incoming_command.h"

#include <glib.h>

namespace odb::ha {
namespace {

// Counts U+000B and U+0085 as white space besides what g_unichar_isspace accepts.
bool is_white_space(gunichar c) { return g_unichar_isspace(c) || c == 0x0B || c == 0x85; }

// Leading and trailing Unicode white space removed; `text` is UTF-8.
std::string trim_white_space(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    while (begin < end && is_white_space(g_utf8_get_char(begin)))
        begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        // A null result means no earlier character start lies between begin and end, so trimming
        // stops there.
        if (!last || !is_white_space(g_utf8_get_char(last)))
            break;
        end = last;
    }
    return std::string(begin, end);
}

}  // namespace

IncomingCommand read_incoming_command(std::string_view command_name, std::string_view payload_text) {
    std::string command(command_name);
    // Checked before the power actions, so "notify_lock" becomes ShowProfile "lock". substr(7)
    // drops the "notify_" prefix.
    if (command.starts_with("notify_"))
        return incoming::ShowProfile{command.substr(7)};
    if (command == "lock" || command == "sleep" || command == "restart" || command == "shutdown")
        return incoming::SystemAction{command};
    if (command == "notify")
        return incoming::ShowProfile{trim_white_space(payload_text)};
    if (command == "test_notify")
        return incoming::TestNotification{};
    return incoming::OtherAction{command};
}

}  // namespace odb::ha
