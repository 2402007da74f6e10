#pragma once

// Enumerations in records: each value travels as its text ("camera_source").
//
//   template <> struct odb::record::EnumTraits<LayerType> {
//       static constexpr std::string_view name = "LayerType";
//       static constexpr std::array values = {
//           std::pair{LayerType::camera_source, std::string_view("camera_source")}, ...};
//   };
//
// A reader takes the text, matched exactly, or an object with one member
// named after the value whose value is null ({"image": null}), the other
// form serde writes for a unit variant. Errors use serde's words.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/record.h"

namespace odb::record {

template <class E>
struct EnumTraits;

template <class E>
concept HasEnumTraits = std::is_enum_v<E> && requires {
    EnumTraits<E>::name;
    EnumTraits<E>::values;
};

template <class E>
    requires HasEnumTraits<E>
struct ValueCodec<E> {
    static std::string expected_values() {
        const auto& values = EnumTraits<E>::values;
        std::string out;
        if (values.size() == 2)
            return fmt::format("`{}` or `{}`", values[0].second, values[1].second);
        out = "one of ";
        for (std::size_t i = 0; i < values.size(); ++i)
            out += fmt::format("{}`{}`", i ? ", " : "", values[i].second);
        return out;
    }

    template <class View>
    static ReadResult<E> by_name(const View& view, std::string_view text) {
        for (const auto& [value, name] : EnumTraits<E>::values)
            if (name == text)
                return value;
        return std::unexpected(ReadError{fmt::format("unknown variant `{}`, expected {}", text, expected_values()),
                                         {},
                                         view.position()});
    }

    template <class View>
    static ReadResult<E> read(const View& view) {
        if (view.kind() == Kind::string)
            return by_name(view, view.string());
        if (view.kind() == Kind::object) {
            std::optional<ReadResult<E>> result;
            std::size_t members = 0;
            view.for_each_member([&](std::string_view key, const View& value) {
                ++members;
                result = by_name(view, key);
                if (result->has_value() && value.kind() != Kind::null)
                    result = std::unexpected(invalid_type(value, "unit variant"));
                return true;
            });
            if (members == 1)
                return std::move(*result);
            return std::unexpected(ReadError{"invalid type: map, expected map with a single key", {}, view.position()});
        }
        return std::unexpected(invalid_type(view, fmt::format("enum {}", EnumTraits<E>::name)));
    }

    static std::string_view text(E value) {
        for (const auto& [candidate, name] : EnumTraits<E>::values)
            if (candidate == value)
                return name;
        return {};
    }
    static OrderedJson to_json(E value) { return std::string(text(value)); }
    // The variant's own name, "camera_source" -> "CameraSource".
    static std::string debug(E value) {
        std::string out;
        bool upper = true;
        for (char c : text(value)) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        return out;
    }
};

}  // namespace odb::record
