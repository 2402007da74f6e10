/*
 * Parses TOML text, turning a thrown toml++ parse_error into a failure naming its starting line
 * and column.
 */
#include "core/record_toml.h"

namespace odb::record {

Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return fail(fmt::format("{} at line {} column {}", e.description(), begin.line, begin.column));
    }
}

}  // namespace odb::record
