#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/http_get.h"
#include "shell/updater/minisign.h"
#include "shell/updater/semver.h"

namespace odb::updater {

using platform::BodySink;
using platform::check_address;
using platform::http_download;
using platform::http_get;
using platform::HttpResponse;
using platform::HttpSettings;
using platform::PieceCallback;
using platform::status_text;

// Everything an updater is built from: the deployment settings of the
// application description, the running version and executable, and how
// to reach the server. Tests give their own.
struct UpdaterSettings {
    std::string endpoint;    // the manifest's https address; empty: no updater
    std::string public_key;  // minisign public key (base64 text)
    std::string current_version;
    std::filesystem::path executable;  // the file an install replaces
    HttpSettings http;
    // The most a server may send: a manifest is a few lines, a package one
    // executable; anything larger is refused, never held.
    std::uint64_t manifest_limit = std::uint64_t{1} << 20;
    std::uint64_t package_limit = std::uint64_t{256} << 20;
};

// A published update newer than the running program.
struct Update {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

class Updater {
public:
    // Fails when the settings cannot make a working updater (no endpoint,
    // an endpoint that is not https, a missing or malformed key).
    static Result<Updater> create(UpdaterSettings settings);

    // Fetches the manifest: the update when its version has a higher
    // precedence than the running one; none for an older or equal version
    // or an answer 204 No Content.
    Result<std::optional<Update>> check() const;

    // Downloads the package into a temporary file beside the executable
    // (`on_piece` per received piece, `on_finish` once it is whole),
    // verifies its signature over the bytes written there and only then
    // puts exactly those bytes in place of the executable.
    Result<void> download_and_install(const Update& update, const PieceCallback& on_piece,
                                      const std::function<void()>& on_finish) const;

private:
    Updater(UpdaterSettings settings, PublicKey key, SemanticVersion current)
        : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

    UpdaterSettings settings_;
    PublicKey key_;
    SemanticVersion current_;
};

}  // namespace odb::updater
