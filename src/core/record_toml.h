#pragma once

// The TOML side of the record mechanism (core/record.h): a view over
// toml++ nodes and the entry points that read documents and texts.

#include <string_view>

#include <toml++/toml.h>

#include "core/record.h"

namespace odb::record {

class TomlView {
public:
    explicit TomlView(const toml::node& node) : node_(&node) {}
    // Like the toml crate, surplus array elements are ignored.
    static constexpr bool surplus_elements_fail = false;

    Kind kind() const {
        switch (node_->type()) {
        case toml::node_type::table: return Kind::object;
        case toml::node_type::array: return Kind::array;
        case toml::node_type::string: return Kind::string;
        case toml::node_type::integer: return Kind::integer;
        case toml::node_type::floating_point: return Kind::floating;
        case toml::node_type::boolean: return Kind::boolean;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return Kind::datetime;
        case toml::node_type::none: return Kind::null;
        }
        return Kind::null;
    }
    bool boolean() const { return node_->as_boolean()->get(); }
    Integer integer() const { return Integer::of(node_->as_integer()->get()); }
    double floating() const { return node_->as_floating_point()->get(); }
    std::string_view string() const { return node_->as_string()->get(); }
    std::size_t size() const { return node_->as_array()->size(); }
    TomlView element(std::size_t index) const { return TomlView(*node_->as_array()->get(index)); }
    std::optional<TomlView> member(std::string_view key) const {
        const toml::node* value = node_->as_table()->get(key);
        if (!value)
            return std::nullopt;
        return TomlView(*value);
    }
    template <class F>
    bool for_each_member(F&& visit) const {
        for (const auto& [key, value] : *node_->as_table())
            if (!visit(key.str(), TomlView(value)))
                return false;
        return true;
    }
    std::optional<Position> position() const {
        const auto& begin = node_->source().begin;
        if (begin.line == 0)
            return std::nullopt;
        return Position{begin.line, begin.column};
    }

private:
    const toml::node* node_;
};

// The error of a TOML read, with its key path and position:
// "invalid value: integer `70000`, expected u16 for key `mqtt.port` at line 2 column 8".
template <class T>
ReadResult<T> read_toml_value(const toml::node& node) {
    return ValueCodec<T>::read(TomlView(node));
}

template <class T>
Result<T> read_toml(const toml::node& node) {
    auto result = read_toml_value<T>(node);
    if (!result)
        return fail(result.error().text_with_location());
    return std::move(*result);
}

// Parses TOML text; a syntax error reads
// "Error while parsing key-value pair: ... at line 1 column 5".
Result<toml::table> parse_toml(std::string_view text);

template <class T>
Result<T> read_toml_text(std::string_view text) {
    auto document = TRY(parse_toml(text));
    return read_toml<T>(document);
}

}  // namespace odb::record
