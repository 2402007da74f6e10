#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/record.h"

namespace odb::shell {

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// The JSON arguments object of one call, read key by key with the argument
// kinds' rules. Every failure is already the command's invalid-argument reply.
class Arguments {
public:
    Arguments(const nlohmann::json& object, std::string_view command) : object_(object), command_(command) {}

    // Reads the value at `key` with the argument kind's reader.
    template <class T>
    Result<T> get(std::string_view key) const {
        return read<T>(key, [](const nlohmann::json& value) { return record::read_json<T>(value); });
    }

    // Reads the value at `key` with a record's own reader (config_from_json ...).
    template <class T, class Reader>
    Result<T> read(std::string_view key, Reader&& reader) const {
        const nlohmann::json* value = find(key);
        if constexpr (detail::is_optional<T>) {
            if (!value || value->is_null())
                return T{};
        } else if (!value) {
            return invalid(key, fmt::format("command {} missing required key {}", command_, key));
        }
        Result<T> result = reader(*value);
        if (!result)
            return invalid(key, result.error().message());
        return result;
    }

    const std::string& command() const { return command_; }

private:
    const nlohmann::json* find(std::string_view key) const {
        if (!object_.is_object())
            return nullptr;
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

    std::unexpected<Error> invalid(std::string_view key, const std::string& message) const {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
    }

    const nlohmann::json& object_;
    std::string command_;
};

}  // namespace odb::shell
