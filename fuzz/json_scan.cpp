// The scanner that checks page arguments without building them must agree
// with nlohmann's parser on what is JSON, on the kind of the value, on an
// object's members, on a string's value, and keep the meaning in ascii().

#include <nlohmann/json.hpp>

#include "core/json_scan.h"
#include "fuzz_check.h"

using namespace odb;

namespace {

json_scan::Kind kind_of_value(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: return json_scan::Kind::object;
    case nlohmann::json::value_t::array: return json_scan::Kind::array;
    case nlohmann::json::value_t::string: return json_scan::Kind::string;
    case nlohmann::json::value_t::boolean: return json_scan::Kind::boolean;
    case nlohmann::json::value_t::null: return json_scan::Kind::null;
    default: return json_scan::Kind::number;
    }
}

// Values compared with NaN-free equality; parsed JSON holds no NaN.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    auto kind = json_scan::kind_of(text);
    // nlohmann stops at a NUL byte as at the end of the input, so it takes
    // "null\0garbage" for null; a NUL can stand nowhere in JSON text.
    if (text.find('\0') != std::string_view::npos) {
        if (kind)
            fuzz::check_failed("the scanner took a text with a NUL byte for JSON");
        return 0;
    }
    auto value = parse(text);
    if (kind.has_value() == value.is_discarded())
        fuzz::check_failed("the scanner says {}, nlohmann says {}", kind ? "JSON" : "not JSON",
                           value.is_discarded() ? "not JSON" : "JSON");
    if (!kind)
        return 0;
    if (*kind != kind_of_value(value))
        fuzz::check_failed("the scanner's kind {} is not nlohmann's {}", static_cast<int>(*kind), value.type_name());

    auto members = json_scan::members(text);
    if (members.has_value() != (*kind == json_scan::Kind::object))
        fuzz::check_failed("members() and kind_of() disagree");
    if (members) {
        nlohmann::json rebuilt = nlohmann::json::object();
        for (const auto& member : *members) {
            auto member_value = parse(member.value);
            if (member_value.is_discarded())
                fuzz::check_failed("member {} has a value that is not JSON: {}", member.key, member.value);
            if (member.kind != kind_of_value(member_value))
                fuzz::check_failed("member {} has the kind {}, nlohmann reads {}", member.key,
                                   static_cast<int>(member.kind), member_value.type_name());
            rebuilt[member.key] = member_value;  // the last of a key given twice counts, as in nlohmann
        }
        if (rebuilt != value)
            fuzz::check_failed("the members make {}, nlohmann reads {}", rebuilt.dump(), value.dump());
        for (const auto& member : *members) {
            if (json_scan::kind_of(member.value) != json_scan::Kind::string)
                continue;
            auto string = json_scan::string_value(member.value);
            if (!string || *string != parse(member.value).get<std::string>())
                fuzz::check_failed("string_value({}) is not nlohmann's value", member.value);
        }
    }

    auto escaped = json_scan::ascii(text);
    for (char c : escaped)
        if (static_cast<unsigned char>(c) >= 0x80)
            fuzz::check_failed("ascii() left a byte above 0x7F");
    if (parse(escaped) != value)
        fuzz::check_failed("ascii() changed the value: {}", escaped);
    return 0;
}
