#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/updater/semver.h"

namespace odb::updater {

// The published update, as the manifest gives it for one platform
// (docs/updates.md holds the format).
struct Manifest {
    std::string version;  // as written in the manifest
    SemanticVersion semantic_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package: the new executable
    std::string signature;  // base64 of the minisign signature file
};

// The manifest's key of the platform this program was built for
// ("linux-x86_64", "linux-aarch64").
std::string_view current_platform();

// Reads a manifest and picks the entry of `platform`.
Result<Manifest> parse_manifest(std::string_view json_text, std::string_view platform);

}  // namespace odb::updater
