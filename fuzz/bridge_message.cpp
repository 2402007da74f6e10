// The envelope of a message a page posts to the GTK bridge (token, id,
// kind, name, arguments), and the reply script built from what it read.

#include "core/json_scan.h"
#include "fuzz_check.h"
#include "platform/gtk/bridge.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = platform::gtk::parse_bridge_message(fuzz::text_of(data, size), "fuzz-token");
    if (!message)
        return 0;
    if (json_scan::kind_of(message->arguments) != json_scan::Kind::object)
        fuzz::check_failed("arguments handed on that are no object: {}", message->arguments);
    if (!message->id.is_string() && !message->id.is_number_integer())
        fuzz::check_failed("a call id that is neither text nor an integer: {}", message->id.dump());
    (void)platform::gtk::reply_script(message->id, true, message->arguments);
    return 0;
}
