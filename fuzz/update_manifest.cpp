// An update manifest as an update server sends it.

#include "fuzz_check.h"
#include "shell/updater/manifest.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text_of(data, size);
    // Reading for linux-aarch64 as well as the running platform reaches that platform's entries
    // whatever machine runs the fuzzer.
    for (auto platform : {updater::current_platform(), std::string_view("linux-aarch64")}) {
        auto manifest = updater::parse_manifest(text, platform);
        if (!manifest)
            continue;
        // The version's text must read back with equal precedence; the failure shows the
        // manifest's version field as given.
        auto version = updater::parse_semantic_version(manifest->semantic_version.to_string());
        if (!version || updater::compare_precedence(*version, manifest->semantic_version) != 0)
            fuzz::check_failed("the manifest's version does not read back: {}", manifest->version);
    }
    return 0;
}
