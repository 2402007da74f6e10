#pragma once

// Typed records and their TOML and JSON forms.
//
// Each record lists its fields once, in a RecordTraits specialisation:
//
//   template <> struct odb::record::RecordTraits<MqttConfig> {
//       static constexpr std::string_view name = "MqttConfig";
//       static const auto& fields() {
//           static const auto list = std::tuple{
//               record::defaulted("broker", &MqttConfig::broker, default_broker()),
//               record::defaulted("port", &MqttConfig::port, 1883),
//               record::optional("username", &MqttConfig::username),
//               record::optional("password", &MqttConfig::password)};
//           return list;
//       }
//   };
//
// Readers work on a small view over a parsed document (JsonView here,
// TomlView in record_toml.h), so the object form, the array form, the
// strict kinds and the error texts exist once for both formats. The error
// texts follow the wording of Rust's serde, which the interface has always
// shown: "invalid type: floating point `1.5`, expected u32".

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/debug_format.h"
#include "core/error.h"
#include "core/json.h"

namespace odb::record {

// ---------------------------------------------------------------- errors

struct Position {
    std::size_t line = 0;    // from 1
    std::size_t column = 0;  // from 1
};

// A reader's error: the message, the keys leading to the offending value
// (outermost first) and, where the document knows it, its position.
struct ReadError {
    std::string message;
    std::vector<std::string> path;
    std::optional<Position> position;

    // "invalid value: integer `70000`, expected u16 for key `mqtt.port` at line 2 column 8"
    std::string text_with_location() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ------------------------------------------------------------ the views

enum class Kind { null, boolean, integer, floating, string, array, object, datetime, bytes };

// A whole number as the document holds it: negative ones as int64,
// the others as uint64, so every value of both ranges survives.
struct Integer {
    bool negative = false;
    std::int64_t negative_value = 0;
    std::uint64_t value = 0;

    static Integer of(std::int64_t v) {
        return v < 0 ? Integer{true, v, 0} : Integer{false, 0, static_cast<std::uint64_t>(v)};
    }
    static Integer of(std::uint64_t v) { return Integer{false, 0, v}; }
    std::string text() const { return negative ? std::to_string(negative_value) : std::to_string(value); }
};

// The view protocol (JsonView, TomlView):
//   Kind kind(); bool boolean(); Integer integer(); double floating();
//   std::string_view string(); std::size_t size(); View element(i);
//   std::optional<View> member(key); bool for_each_member(f(key, View) -> bool);
//   std::optional<Position> position();
//   static constexpr bool surplus_elements_fail;

// Where each value of a JSON text ends (its last byte: the closing bracket
// of an object or array), so that data errors carry a line and column as
// syntax errors do. Built from text the parser has already accepted.
class JsonPositions {
public:
    static JsonPositions index(std::string_view text, const nlohmann::json& root);
    std::optional<Position> of(const void* node) const {
        auto found = positions_.find(node);
        if (found == positions_.end())
            return std::nullopt;
        return found->second;
    }
    void set(const void* node, Position position) { positions_[node] = position; }

private:
    std::unordered_map<const void*, Position> positions_;
};

template <class Json>
class JsonView {
public:
    explicit JsonView(const Json& node, const JsonPositions* positions = nullptr)
        : node_(&node), positions_(positions) {}
    // serde_json refuses arrays longer than the record.
    static constexpr bool surplus_elements_fail = true;

    Kind kind() const {
        switch (node_->type()) {
        case nlohmann::detail::value_t::null:
        case nlohmann::detail::value_t::discarded: return Kind::null;
        case nlohmann::detail::value_t::boolean: return Kind::boolean;
        case nlohmann::detail::value_t::number_integer:
        case nlohmann::detail::value_t::number_unsigned: return Kind::integer;
        case nlohmann::detail::value_t::number_float: return Kind::floating;
        case nlohmann::detail::value_t::string: return Kind::string;
        case nlohmann::detail::value_t::array: return Kind::array;
        case nlohmann::detail::value_t::object: return Kind::object;
        case nlohmann::detail::value_t::binary: return Kind::bytes;
        }
        return Kind::null;
    }
    bool boolean() const { return node_->template get<bool>(); }
    Integer integer() const {
        if (node_->is_number_unsigned())
            return Integer::of(node_->template get<std::uint64_t>());
        return Integer::of(node_->template get<std::int64_t>());
    }
    double floating() const { return node_->template get<double>(); }
    std::string_view string() const { return node_->template get_ref<const typename Json::string_t&>(); }
    std::size_t size() const { return node_->size(); }
    JsonView element(std::size_t index) const { return JsonView((*node_)[index], positions_); }
    std::optional<JsonView> member(std::string_view key) const {
        auto it = node_->find(std::string(key));
        if (it == node_->end())
            return std::nullopt;
        return JsonView(*it, positions_);
    }
    template <class F>
    bool for_each_member(F&& visit) const {
        for (auto it = node_->begin(); it != node_->end(); ++it)
            if (!visit(std::string_view(it.key()), JsonView(it.value(), positions_)))
                return false;
        return true;
    }
    std::optional<Position> position() const {
        return positions_ ? positions_->of(static_cast<const void*>(node_)) : std::nullopt;
    }

private:
    const Json* node_;
    const JsonPositions* positions_;
};

// What was found, in serde's words: "integer `5`", "string \"x\"", "map".
template <class View>
std::string describe(const View& view) {
    switch (view.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", view.boolean());
    case Kind::integer: return fmt::format("integer `{}`", view.integer().text());
    case Kind::floating: return fmt::format("floating point `{}`", shortest_number(view.floating(), true));
    case Kind::string: return "string " + debug_quoted(view.string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::datetime: return "datetime";
    case Kind::bytes: return "byte array";
    }
    return "value";
}

template <class View>
ReadError invalid_type(const View& view, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", describe(view), expected), {}, view.position()};
}
template <class View>
ReadError invalid_value(const View& view, std::string_view expected) {
    return ReadError{fmt::format("invalid value: {}, expected {}", describe(view), expected), {}, view.position()};
}
ReadError invalid_length(std::size_t length, std::string_view expected, std::optional<Position> position);
ReadError missing_field(std::string_view key, std::optional<Position> position);

// Puts `key` in front of the error's path (the error came from inside it).
inline ReadError inside(std::string key, ReadError error) {
    error.path.insert(error.path.begin(), std::move(key));
    return error;
}

// ------------------------------------------------------- scalar helpers

// IEEE narrowing of a double to float (out of range gives infinity),
// spelled out because a plain cast of such a value is undefined in C++.
float narrow_to_float(double value);

// A TOML basic string: "text" with \" \\ \b \t \n \f \r and \uXXXX escapes.
std::string toml_string(std::string_view text);
// A TOML key: bare when only A-Z a-z 0-9 _ - are used, else quoted.
std::string toml_key(std::string_view key);
// A TOML float: shortest form that reads back, always with a point or
// exponent (1.0, 0.75, 1e+20), and inf, -inf, nan.
std::string toml_float(double value);

// The double closest to the float's shortest decimal form (0.1f -> 0.1),
// so its text is as short as the float's own.
double widen_shortest(float value);

// The JSON number of a 32-bit float: the double closest to its shortest
// decimal form (0.1f goes out as 0.1, not 0.10000000149011612); null when
// not finite.
OrderedJson json_float(float value);
OrderedJson json_double(double value);

// ------------------------------------------------------------ the codecs

// A codec reads one kind of value from a view and writes its JSON, TOML
// and debug forms:
//   template <class View> static ReadResult<T> read(const View&);
//   static OrderedJson to_json(const T&);
//   static std::string toml_text(const T&);   (scalars only)
//   static std::string debug(const T&);
template <class T>
struct ValueCodec;

template <class T>
struct RecordTraits;

template <class T>
concept HasRecordTraits = requires {
    RecordTraits<T>::name;
    RecordTraits<T>::fields();
};

template <>
struct ValueCodec<bool> {
    static constexpr std::string_view expected = "a boolean";
    template <class View>
    static ReadResult<bool> read(const View& view) {
        if (view.kind() != Kind::boolean)
            return std::unexpected(invalid_type(view, expected));
        return view.boolean();
    }
    static OrderedJson to_json(bool value) { return value; }
    static std::string toml_text(bool value) { return value ? "true" : "false"; }
    static std::string debug(bool value) { return value ? "true" : "false"; }
};

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct ValueCodec<T> {
    static std::string expected() {
        return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    }
    template <class View>
    static ReadResult<T> read(const View& view) {
        if (view.kind() != Kind::integer)
            return std::unexpected(invalid_type(view, expected()));
        Integer number = view.integer();
        if (number.negative) {
            if constexpr (std::is_signed_v<T>) {
                if (number.negative_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                    return static_cast<T>(number.negative_value);
            }
        } else if (number.value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return static_cast<T>(number.value);
        }
        return std::unexpected(invalid_value(view, expected()));
    }
    static OrderedJson to_json(T value) { return value; }
    static std::string toml_text(T value) { return std::to_string(value); }
    static std::string debug(T value) { return std::to_string(value); }
};

// Any number, whole or not, narrowed to single precision.
template <>
struct ValueCodec<float> {
    static constexpr std::string_view expected = "f32";
    template <class View>
    static ReadResult<float> read(const View& view) {
        if (view.kind() == Kind::floating)
            return narrow_to_float(view.floating());
        if (view.kind() == Kind::integer) {
            Integer number = view.integer();
            return number.negative ? static_cast<float>(number.negative_value) : static_cast<float>(number.value);
        }
        return std::unexpected(invalid_type(view, expected));
    }
    static OrderedJson to_json(float value) { return json_float(value); }
    static std::string toml_text(float value) { return toml_float(widen_shortest(value)); }
    static std::string debug(float value) { return shortest_number(value, true); }
};

template <>
struct ValueCodec<double> {
    static constexpr std::string_view expected = "f64";
    template <class View>
    static ReadResult<double> read(const View& view) {
        if (view.kind() == Kind::floating)
            return view.floating();
        if (view.kind() == Kind::integer) {
            Integer number = view.integer();
            return number.negative ? static_cast<double>(number.negative_value) : static_cast<double>(number.value);
        }
        return std::unexpected(invalid_type(view, expected));
    }
    static OrderedJson to_json(double value) { return json_double(value); }
    static std::string toml_text(double value) { return toml_float(value); }
    static std::string debug(double value) { return shortest_number(value, true); }
};

template <>
struct ValueCodec<std::string> {
    static constexpr std::string_view expected = "a string";
    template <class View>
    static ReadResult<std::string> read(const View& view) {
        if (view.kind() != Kind::string)
            return std::unexpected(invalid_type(view, expected));
        return std::string(view.string());
    }
    static OrderedJson to_json(const std::string& value) { return value; }
    static std::string toml_text(const std::string& value) { return toml_string(value); }
    static std::string debug(const std::string& value) { return debug_quoted(value); }
};

// null (JSON only; TOML has none) is the absent value; anything else must
// be a value of the inner kind.
template <class T>
struct ValueCodec<std::optional<T>> {
    template <class View>
    static ReadResult<std::optional<T>> read(const View& view) {
        if (view.kind() == Kind::null)
            return std::optional<T>();
        auto value = ValueCodec<T>::read(view);
        if (!value)
            return std::unexpected(std::move(value).error());
        return std::optional<T>(std::move(*value));
    }
    static OrderedJson to_json(const std::optional<T>& value) {
        return value ? ValueCodec<T>::to_json(*value) : OrderedJson(nullptr);
    }
    static std::string toml_text(const std::optional<T>& value)
        requires requires(const T& inner) { ValueCodec<T>::toml_text(inner); }
    {
        return ValueCodec<T>::toml_text(*value);
    }
    static std::string debug(const std::optional<T>& value) {
        return value ? "Some(" + ValueCodec<T>::debug(*value) + ")" : "None";
    }
};

template <class T>
struct ValueCodec<std::vector<T>> {
    static constexpr std::string_view expected = "a sequence";
    template <class View>
    static ReadResult<std::vector<T>> read(const View& view) {
        if (view.kind() != Kind::array)
            return std::unexpected(invalid_type(view, expected));
        std::vector<T> out;
        std::size_t size = view.size();
        out.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            auto element = ValueCodec<T>::read(view.element(i));
            if (!element)
                return std::unexpected(inside(std::to_string(i), std::move(element).error()));
            out.push_back(std::move(*element));
        }
        return out;
    }
    static OrderedJson to_json(const std::vector<T>& values) {
        OrderedJson out = OrderedJson::array();
        for (const auto& value : values)
            out.push_back(ValueCodec<T>::to_json(value));
        return out;
    }
    static std::string debug(const std::vector<T>& values) {
        std::string out = "[";
        for (std::size_t i = 0; i < values.size(); ++i)
            out += (i ? ", " : "") + ValueCodec<T>::debug(values[i]);
        return out + "]";
    }
};

// A map keyed by text, in ascending byte order of the keys.
template <class T>
struct ValueCodec<std::map<std::string, T>> {
    static constexpr std::string_view expected = "a map";
    template <class View>
    static ReadResult<std::map<std::string, T>> read(const View& view) {
        if (view.kind() != Kind::object)
            return std::unexpected(invalid_type(view, expected));
        std::map<std::string, T> out;
        std::optional<ReadError> error;
        view.for_each_member([&](std::string_view key, const View& value) {
            auto entry = ValueCodec<T>::read(value);
            if (!entry) {
                error = inside(std::string(key), std::move(entry).error());
                return false;
            }
            out.insert_or_assign(std::string(key), std::move(*entry));
            return true;
        });
        if (error)
            return std::unexpected(std::move(*error));
        return out;
    }
    static OrderedJson to_json(const std::map<std::string, T>& values) {
        OrderedJson out = OrderedJson::object();
        for (const auto& [key, value] : values)
            out[key] = ValueCodec<T>::to_json(value);
        return out;
    }
    static std::string debug(const std::map<std::string, T>& values) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, value] : values) {
            out += (first ? "" : ", ") + debug_quoted(key) + ": " + ValueCodec<T>::debug(value);
            first = false;
        }
        return out + "}";
    }
};

// ------------------------------------------------------------ the fields

enum class Presence {
    required,   // missing key: the read fails ("missing field `name`")
    defaulted,  // missing key or array element: the default
    optional,   // missing key: absent; missing array element: the read fails
};

template <class Owner, class Member, class Codec>
struct Field {
    using owner_type = Owner;
    using member_type = Member;
    using codec = Codec;

    std::string_view key;
    Member Owner::*member;
    Presence presence;
    std::optional<Member> default_value;
    std::string_view debug_name;  // the name in the debug form (the key unless set)

    Field debug_as(std::string_view name) const {
        Field copy = *this;
        copy.debug_name = name;
        return copy;
    }
};

template <class Codec, class Member>
using codec_or_default = std::conditional_t<std::is_void_v<Codec>, ValueCodec<Member>, Codec>;

template <class Codec = void, class Owner, class Member>
auto required(std::string_view key, Member Owner::*member) {
    return Field<Owner, Member, codec_or_default<Codec, Member>>{key, member, Presence::required, std::nullopt, key};
}

template <class Codec = void, class Owner, class Member>
auto defaulted(std::string_view key, Member Owner::*member, std::type_identity_t<Member> value) {
    return Field<Owner, Member, codec_or_default<Codec, Member>>{key, member, Presence::defaulted,
                                                                 std::move(value), key};
}

template <class Codec = void, class Owner, class Member>
auto optional(std::string_view key, Member Owner::*member) {
    return Field<Owner, Member, codec_or_default<Codec, Member>>{key, member, Presence::optional, std::nullopt,
                                                                 key};
}

// ------------------------------------------------------ reading records

namespace detail {

template <class T>
using fields_of = std::remove_cvref_t<decltype(RecordTraits<T>::fields())>;

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<fields_of<T>>;

template <class T>
std::string struct_text() {
    return fmt::format("struct {}", RecordTraits<T>::name);
}

// "struct MqttConfig with 4 elements"
template <class T>
std::string array_text() {
    constexpr std::size_t count = field_count<T>;
    return fmt::format("struct {} with {} element{}", RecordTraits<T>::name, count, count == 1 ? "" : "s");
}

template <class FieldType, class View, class T>
bool read_present_field(const FieldType& field, const View& view, T& record, std::optional<ReadError>& error) {
    auto value_view = view.member(field.key);
    if (!value_view)
        return true;
    auto value = FieldType::codec::read(*value_view);
    if (!value) {
        error = inside(std::string(field.key), std::move(value).error());
        return false;
    }
    record.*field.member = std::move(*value);
    return true;
}

template <class FieldType, class View, class T>
bool fill_missing_field(const FieldType& field, const View& view, T& record, std::optional<ReadError>& error) {
    if (view.member(field.key))
        return true;
    switch (field.presence) {
    case Presence::required: error = missing_field(field.key, view.position()); return false;
    case Presence::defaulted: record.*field.member = *field.default_value; return true;
    case Presence::optional: record.*field.member = typename FieldType::member_type{}; return true;
    }
    return true;
}

template <class T, class FieldType, class View>
bool read_element_field(const FieldType& field, std::size_t index, const View& view, T& record,
                        std::optional<ReadError>& error) {
    if (index < view.size()) {
        auto value = FieldType::codec::read(view.element(index));
        if (!value) {
            error = inside(std::to_string(index), std::move(value).error());
            return false;
        }
        record.*field.member = std::move(*value);
        return true;
    }
    if (field.presence == Presence::defaulted) {
        record.*field.member = *field.default_value;
        return true;
    }
    error = invalid_length(index, array_text<T>(), view.position());
    return false;
}

template <class T, class View, std::size_t... I>
std::optional<ReadError> read_array_form(const View& view, T& record, std::index_sequence<I...>) {
    const auto& fields = RecordTraits<T>::fields();
    std::optional<ReadError> error;
    (void)(read_element_field<T>(std::get<I>(fields), I, view, record, error) && ...);
    return error;
}

}  // namespace detail

// Reads a record in its object form (unknown keys skipped, missing ones
// defaulted or refused) or its array form (values in field order).
// Present values are checked before missing keys, as serde does.
template <class T, class View>
    requires HasRecordTraits<T>
ReadResult<T> read_record(const View& view) {
    const auto& fields = RecordTraits<T>::fields();
    T record{};
    std::optional<ReadError> error;
    if (view.kind() == Kind::object) {
        std::apply([&](const auto&... field) { (void)(detail::read_present_field(field, view, record, error) && ...); },
                   fields);
        if (!error)
            std::apply(
                [&](const auto&... field) { (void)(detail::fill_missing_field(field, view, record, error) && ...); },
                fields);
    } else if (view.kind() == Kind::array) {
        error = detail::read_array_form(view, record, std::make_index_sequence<detail::field_count<T>>{});
        if (!error && View::surplus_elements_fail && view.size() > detail::field_count<T>)
            error = invalid_length(view.size(), "fewer elements in array", view.position());
    } else {
        error = invalid_type(view, detail::struct_text<T>());
    }
    if (error)
        return std::unexpected(std::move(*error));
    return record;
}

template <class T>
    requires HasRecordTraits<T>
struct ValueCodec<T> {
    template <class View>
    static ReadResult<T> read(const View& view) {
        return read_record<T>(view);
    }
    static OrderedJson to_json(const T& record) {
        OrderedJson out = OrderedJson::object();
        std::apply(
            [&](const auto&... field) {
                ((out[std::string(field.key)] =
                      std::remove_cvref_t<decltype(field)>::codec::to_json(record.*field.member)),
                 ...);
            },
            RecordTraits<T>::fields());
        return out;
    }
    // "Name { a: 1, b: Some(\"x\") }"
    static std::string debug(const T& record) {
        std::string out = fmt::format("{} {{", RecordTraits<T>::name);
        bool first = true;
        std::apply(
            [&](const auto&... field) {
                ((out += fmt::format("{} {}: {}", first ? "" : ",", field.debug_name,
                                     std::remove_cvref_t<decltype(field)>::codec::debug(record.*field.member)),
                  first = false),
                 ...);
            },
            RecordTraits<T>::fields());
        return out + " }";
    }
};

// ------------------------------------------------------------ entry points

// Reads a JSON value (a command argument, a parsed file) as a T: a record,
// a text, std::optional<std::string> (null gives none), int32_t,
// uint32_t, float, double, bool, std::vector<std::uint8_t> (bytes),
// vectors and maps of those. The error's message is the reader's text.
template <class T, class Json>
Result<T> read_json(const Json& value) {
    auto result = ValueCodec<T>::read(JsonView<Json>(value));
    if (!result)
        return fail(result.error().message);
    return std::move(*result);
}

// Parses JSON text and reads it as a T. Syntax errors carry
// " at line {} column {}".
Result<nlohmann::json> parse_json(std::string_view text);

// A data error names where it was found, as serde_json does ("missing
// field `height` at line 5 column 1").
template <class T>
Result<T> read_json_text(std::string_view text) {
    auto value = TRY(parse_json(text));
    auto positions = JsonPositions::index(text, value);
    auto result = ValueCodec<T>::read(JsonView<nlohmann::json>(value, &positions));
    if (!result) {
        const auto& error = result.error();
        if (!error.position)
            return fail(error.message);
        return fail(fmt::format("{} at line {} column {}", error.message, error.position->line,
                                error.position->column));
    }
    return std::move(*result);
}

// The JSON form: records as objects in field order, absent optional
// texts as null.
template <class T>
OrderedJson to_json(const T& value) {
    return ValueCodec<T>::to_json(value);
}

// The debug form used in log lines.
template <class T>
std::string debug_form(const T& value) {
    return ValueCodec<T>::debug(value);
}

// The lines "key = value\n" of a record's scalar fields in field order,
// absent optional values left out: the body of one TOML table.
template <class T>
    requires HasRecordTraits<T>
std::string toml_key_values(const T& record) {
    std::string out;
    std::apply(
        [&](const auto&... field) {
            auto line = [&](const auto& f) {
                using FieldType = std::remove_cvref_t<decltype(f)>;
                const auto& value = record.*f.member;
                if constexpr (requires { value.has_value(); }) {
                    if (!value.has_value())
                        return;
                }
                out += toml_key(f.key) + " = " + FieldType::codec::toml_text(value) + "\n";
            };
            (line(field), ...);
        },
        RecordTraits<T>::fields());
    return out;
}

}  // namespace odb::record
