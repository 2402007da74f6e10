#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record.h"

namespace odb::app {

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// The JSON arguments object of one call, kept as the text it arrived in and
// parsed on first use, on the thread that runs the command. Keys are read
// with the argument kinds' rules; every failure is already the command's
// invalid-argument reply. A command with a large argument (frame bytes) can
// read text() with a parser of its own and never build the tree.
class Arguments {
public:
    // `json_text` must outlive this object; empty text is an empty object.
    Arguments(std::string_view json_text, std::string_view command) : text_(json_text), command_(command) {}

    // Reads the value at `key` with the argument kind's reader.
    template <class T>
    Result<T> get(std::string_view key) const {
        return read<T>(key, [](const nlohmann::json& value) { return record::read_json<T>(value); });
    }

    // Reads the value at `key` with a record's own reader (config_from_json ...).
    template <class T, class Reader>
    Result<T> read(std::string_view key, Reader&& reader) const {
        auto value = find(key);
        if (!value)
            return invalid(key, value.error().message());
        if constexpr (detail::is_optional<T>) {
            if (!*value || (*value)->is_null())
                return T{};
        } else if (!*value) {
            return invalid(key, fmt::format("command {} missing required key {}", command_, key));
        }
        Result<T> result = reader(**value);
        if (!result)
            return invalid(key, result.error().message());
        return result;
    }

    // The arguments as they arrived.
    std::string_view text() const { return text_; }
    const std::string& command() const { return command_; }

private:
    // The value at `key`, none when absent (or when the arguments are no object).
    Result<const nlohmann::json*> find(std::string_view key) const;

    std::unexpected<Error> invalid(std::string_view key, const std::string& message) const {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
    }

    std::string_view text_;
    std::string command_;
    mutable std::optional<nlohmann::json> parsed_;
};

}  // namespace odb::app
