// minisign public keys and signatures: a key, a signature and the signed
// data, "\n%%\n" between them. A signature is checked with the input's key
// when it reads, else with the seeds' test key, so the checks past the key
// id are reached too.

#include "fuzz_check.h"
#include "shell/updater/minisign.h"

using namespace odb;

namespace {

// The public key the seed signatures were made with (no secret needed here).
constexpr std::string_view kSeedKey = "RWRRVnqHCt0KI4ZhQJtdJ7DDdvJm4ic7YhPbqd6tpAkdMqHhIPTEg6Uu";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [key_text, signature, signed_data] = fuzz::split_parts<3>(fuzz::text_of(data, size));
    auto key = updater::parse_public_key(key_text);
    if (key && updater::key_id_text(key->key_id).size() != 16)
        fuzz::check_failed("a key id that is not 16 digits");
    static const auto seed_key = updater::parse_public_key(kSeedKey);
    const auto& checking = key ? *key : *seed_key;
    auto bytes = std::span(reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size());
    (void)updater::verify_signature(checking, signature, bytes);
    return 0;
}
