/*
 * Parses the update manifest's JSON into a Manifest for one platform key, and turns each malformed
 * or missing part into an error that names the key. The top-level version is required and must
 * parse as a semantic version; notes and pub_date are optional. The platforms object must hold an
 * object for the requested key, and that object must have url and signature strings.
 * current_platform picks the key for the architecture the program was compiled for.
 */
#include "shell/updater/manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace odb::updater {
namespace {

using nlohmann::json;

// An optional text member: absent and null are none; anything else but a string is an error.
Result<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
    auto it = object.find(key);
    // So a null "notes" and an absent one both give none, while "notes": 5 fails.
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        return fail(fmt::format("the update manifest's \"{}\" is not text", key));
    return it->get<std::string>();
}

Result<std::string> required_text(const json& object, std::string_view key, std::string_view where) {
    auto it = object.find(key);
    // `where` is appended to the message: a missing url reads "the update manifest has no "url"
    // text in its linux-x86_64 entry".
    if (it == object.end() || !it->is_string())
        return fail(fmt::format("the update manifest has no \"{}\" text{}", key, where));
    return it->get<std::string>();
}

}  // namespace

std::string_view current_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    // With this key, parse_manifest fails unless the manifest has a "linux-unknown" entry.
    return "linux-unknown";
#endif
}

Result<Manifest> parse_manifest(std::string_view json_text, std::string_view platform) {
    // With exceptions turned off by the last argument, bad input gives a discarded value instead
    // of throwing; that value is checked next.
    json document = json::parse(json_text, nullptr, false);
    if (document.is_discarded())
        return fail("the update manifest is not valid JSON");
    if (!document.is_object())
        return fail("the update manifest is not a JSON object");

    Manifest manifest;
    manifest.version = TRY(required_text(document, "version", ""));
    auto version = parse_semantic_version(manifest.version);
    if (!version)
        return fail(fmt::format("the update manifest's version is invalid: {}", version.error().message()));
    manifest.semantic_version = std::move(*version);
    manifest.notes = TRY(optional_text(document, "notes"));
    manifest.pub_date = TRY(optional_text(document, "pub_date"));

    auto platforms = document.find("platforms");
    if (platforms == document.end() || !platforms->is_object())
        return fail("the update manifest has no \"platforms\" object");
    // Other platforms' entries are never read, so a malformed one does not fail this parse.
    auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object())
        return fail(fmt::format("the update manifest has no entry for {}", platform));
    std::string where = fmt::format(" in its {} entry", platform);
    manifest.url = TRY(required_text(*entry, "url", where));
    manifest.signature = TRY(required_text(*entry, "signature", where));
    return manifest;
}

}  // namespace odb::updater
