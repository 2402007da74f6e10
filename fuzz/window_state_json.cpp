// window_state.json.

#include "config/window_state.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = record::read_json_text<config::WindowState>(fuzz::text_of(data, size));
    if (!state)
        return 0;
    auto written = config::window_state_to_json(*state);
    auto again = record::read_json_text<config::WindowState>(written);
    if (!again)
        fuzz::check_failed("written window_state.json does not read: {}\n{}", again.error().message(), written);
    if (*again != *state)
        fuzz::check_failed("window_state.json changes on a round:\n{}", written);
    return 0;
}
