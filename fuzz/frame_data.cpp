// send_virtual_frame's own reader of frameData against the arguments' full
// JSON reader: the same inputs taken, the same bytes, the same small keys.

#include "app/arguments.h"
#include "core/json_scan.h"
#include "fuzz_check.h"
#include "vcam/scenes/frame_data.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    // The bare value as well as the arguments around it. Text that is not
    // one JSON value could join the object around it, so it is only refused.
    auto bare = vcam::read_byte_array(text);
    if (!json_scan::kind_of(text)) {
        if (bare)
            fuzz::check_failed("the byte reader takes text that is not one JSON value");
        return 0;
    }
    std::string wrapped = std::string(R"({"outputId":"a","frameData":)") + std::string(text) + "}";
    app::Arguments wrapped_args(wrapped, "fuzz");
    auto wrapped_full = wrapped_args.get<std::vector<std::uint8_t>>("frameData");
    if (bare.has_value() != wrapped_full.has_value() || (bare && *bare != *wrapped_full))
        fuzz::check_failed("the byte reader and the argument reader disagree on the value");

    // The shells hand on only what the scanner calls one object (or nothing).
    if (json_scan::kind_of(text) != json_scan::Kind::object)
        return 0;
    app::Arguments args(text, "fuzz");
    auto split = vcam::split_frame_arguments(text);
    auto fast_split = split;
    auto fast = vcam::read_frame_data(args, fast_split);
    auto full = args.get<std::vector<std::uint8_t>>("frameData");
    if (fast.has_value() != full.has_value())
        fuzz::check_failed("the frame reader takes what the argument reader does not, or the reverse");
    if (fast && *fast != *full)
        fuzz::check_failed("the frame reader reads other bytes");
    if (!fast && fast.error().message() != full.error().message())
        fuzz::check_failed("another refusal: {} / {}", fast.error().message(), full.error().message());
    if (split) {
        app::Arguments others(split->others, "fuzz");
        for (const char* key : {"outputId", "width"}) {
            auto small = others.get<std::string>(key);
            auto whole = args.get<std::string>(key);
            if (small.has_value() != whole.has_value() || (small && *small != *whole))
                fuzz::check_failed("the other keys read differently without frameData: {}", key);
        }
        auto small = others.get<std::uint32_t>("height");
        auto whole = args.get<std::uint32_t>("height");
        if (small.has_value() != whole.has_value() || (small && *small != *whole))
            fuzz::check_failed("the height reads differently without frameData");
    }
    return 0;
}
