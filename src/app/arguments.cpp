/*
 * Finds one key in the call's JSON arguments, parsing the text once on first lookup and caching
 * the tree.
 */
#include "app/arguments.h"

namespace odb::app {

Result<const nlohmann::json*> Arguments::find(std::string_view key) const {
    if (!parsed_) {
        if (text_.find_first_not_of(" \t\r\n") == std::string_view::npos)
            parsed_ = nlohmann::json::object();
        else
            parsed_ = nlohmann::json::parse(text_, nullptr, false);
    }
    if (parsed_->is_discarded())
        return fail("the arguments are not valid JSON");
    if (!parsed_->is_object())
        return nullptr;
    auto it = parsed_->find(key);
    return it == parsed_->end() ? nullptr : &*it;
}

}  // namespace odb::app
