/*
 * Builds an Updater from settings, fetches the update manifest and installs a package. create
 * validates the endpoint, the key and the running version once. check turns the server's answer
 * into an optional Update. download_and_install streams the package into a PackageFile, hashes
 * what was written, checks the signature with the stored key, and only then installs.
 */
#include "shell/updater/updater.h"

#include <fmt/format.h>

#include "shell/updater/install.h"
#include "shell/updater/manifest.h"

namespace odb::updater {

Result<Updater> Updater::create(UpdaterSettings settings) {
    if (settings.endpoint.empty())
        return fail("no update endpoint is configured");
    // Validated at creation so that check never fetches from a refused address.
    if (auto allowed = check_address(settings.endpoint, settings.http.allow_loopback_http); !allowed)
        return fail(fmt::format("the update endpoint is refused: {}", allowed.error().message()));
    if (settings.public_key.empty())
        return fail("no update public key is configured");
    auto key = parse_public_key(settings.public_key);
    if (!key)
        return fail(fmt::format("the update public key is invalid: {}", key.error().message()));
    auto current = parse_semantic_version(settings.current_version);
    if (!current)
        return fail(fmt::format("the running version is invalid: {}", current.error().message()));
    return Updater(std::move(settings), *key, std::move(*current));
}

Result<std::optional<Update>> Updater::check() const {
    auto response = TRY(http_get(settings_.endpoint, settings_.http, "application/json", settings_.manifest_limit));
    // 204 is read as "no update" before the general status test.
    if (response.status == 204)
        return std::nullopt;
    if (response.status < 200 || response.status > 299)
        return fail(fmt::format("the update server answered {}", status_text(response.status, response.reason)));
    auto manifest = TRY(parse_manifest(response.body, current_platform()));
    // The manifest's version is not covered by the signature: only a
    // verified connection (https) may tell us which package is newer.
    if (auto allowed = check_address(manifest.url, settings_.http.allow_loopback_http); !allowed)
        return fail(fmt::format("the download address is refused: {}", allowed.error().message()));
    // Equal precedence counts as no update, including versions that differ only in build metadata.
    if (compare_precedence(manifest.semantic_version, current_) <= 0)
        return std::nullopt;
    // current_version is the settings text as given, while version is the parsed manifest version
    // printed again; for example, "v2.0.0" becomes "2.0.0".
    return Update{settings_.current_version, manifest.semantic_version.to_string(), std::move(manifest.notes),
                  std::move(manifest.url), std::move(manifest.signature)};
}

Result<void> Updater::download_and_install(const Update& update, const PieceCallback& on_piece,
                                           const std::function<void()>& on_finish) const {
    auto package = TRY(PackageFile::create(settings_.executable));
    // Captures package by reference; the sink is used only during http_download below.
    BodySink into_file = [&package](std::string_view piece) { return package.append(piece); };
    TRY(http_download(update.url, settings_.http, "application/octet-stream", settings_.package_limit, into_file,
                      on_piece, "Download request failed with status: "));
    if (on_finish)
        on_finish();
    // The signature is checked over the bytes as they were written, and
    // only those bytes are put in place.
    auto hash = package.written_hash();
    // Returns before install on failure, so a package whose signature fails never replaces the
    // executable.
    TRY(verify_signature(key_, update.signature, hash));
    return package.install(hash);
}

}  // namespace odb::updater
