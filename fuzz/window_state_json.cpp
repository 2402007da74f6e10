// window_state.json.

#include "config/window_state.h"
#include "fuzz_check.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto state = fuzz::check_round_trip(
        "window_state.json", fuzz::text_of(data, size),
        [](std::string_view text) { return record::read_json_text<config::WindowState>(text); },
        [](const config::WindowState& value) { return config::window_state_to_json(value); });
    // This also catches a read value that its own written text does not keep, which the text
    // comparison alone can miss.
    if (state && state->again != state->read)
        fuzz::check_failed("window_state.json changes on a round:\n{}", config::window_state_to_json(state->read));
    return 0;
}
