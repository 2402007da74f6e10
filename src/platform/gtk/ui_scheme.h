#pragma once

#include <functional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "platform/ui_assets.h"

namespace odb::platform::gtk {

// Where the pages' files come from: the embedded interface in the program,
// a small set of test pages in tests.
using AssetSource = std::function<UiAsset(std::string_view path)>;

// Serves our scheme in `context` and registers it as secure:
//   orvanta://app/PATH   the interface (every route gets index.html);
//   orvanta://file/PATH  an image file of the computer (a toast's picture),
//                        answered only to views showing our own pages.
// `source` must outlive the context.
void register_ui_scheme(WebKitWebContext* context, AssetSource source);

// The address under which our pages load a local image file.
std::string local_file_address(std::string_view absolute_path);

}  // namespace odb::platform::gtk
