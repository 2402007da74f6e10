#pragma once

// The picture of send_virtual_frame arrives as a JSON array of byte values,
// a megabyte of text for a 300 KB JPEG: read straight into the buffer,
// never through a JSON tree (building one costs many frame periods).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/arguments.h"
#include "core/error.h"

namespace odb::vcam {

// The bytes of `value`, one JSON array of integers 0..255 (whitespace may
// stand around it); none for any other text. Accepts exactly what the
// argument readers accept for a byte list.
std::optional<std::vector<std::uint8_t>> read_byte_array(std::string_view value);

// A call's arguments split in one pass: the bytes of `frameData` (the last
// one, as the JSON parser keeps it) when the fast reader takes it, and the
// other members, as they stand, as an object of their own, to be read by the
// argument readers without parsing the picture. The other values are only
// copied: what is wrong with them is the argument reader's to find.
struct FrameArguments {
    std::optional<std::vector<std::uint8_t>> frame_data;
    std::string others;
};
// None when the text is not one JSON object with members the split can tell
// apart (the argument reader then reads every key and gives its errors).
std::optional<FrameArguments> split_frame_arguments(std::string_view arguments);

// The call's `frameData`: the split's bytes (moved out) when the fast reader
// took them, else the arguments' own reader, so every refusal is the
// shell's standard argument error.
Result<std::vector<std::uint8_t>> read_frame_data(const app::Arguments& args, std::optional<FrameArguments>& split);

}  // namespace odb::vcam
