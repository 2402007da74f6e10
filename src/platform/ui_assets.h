#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace odb::platform {

struct UiAsset {
    std::string_view bytes;  // lives as long as the program
    std::string content_type;
};

// The embedded web interface. A path names a file of the built UI
// ("/assets/index-abc.js"); every other path is a route of the single-page
// app and gets index.html.
UiAsset find_ui_asset(std::string_view path);

// The asset at exactly this path, without the index.html fallback.
std::optional<UiAsset> find_ui_file(std::string_view path);

}  // namespace odb::platform
