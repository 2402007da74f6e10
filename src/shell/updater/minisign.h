#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace odb::updater {

// A minisign public key: its 8-byte id and the Ed25519 key.
struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Reads a public key from the base64 key line ("RWQ..."), from the text of a
// minisign .pub file, or from the base64 of that text.
Result<PublicKey> parse_public_key(std::string_view text);

// A key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

// BLAKE2b-512, the hash that minisign's default form ("ED") signs.
using PackageHash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The hash of data that arrives in pieces.
class PackageHasher {
public:
    PackageHasher();
    void add(std::span<const unsigned char> piece);
    PackageHash finish();

private:
    crypto_generichash_state state_{};
};

// Checks a minisign signature (the text of a .minisig file, or the base64 of
// that text) over the package whose BLAKE2b-512 hash is `hash`: the key id
// must be the key's, the signature must be of the prehashed form ("ED") and
// hold over the hash, and the global signature must hold over the signature
// and the trusted comment. The legacy form ("Ed") signs the bytes themselves
// and would need the whole package in memory: it is refused.
Result<void> verify_signature(const PublicKey& key, std::string_view signature, const PackageHash& hash);

// The same over data held whole.
Result<void> verify_signature(const PublicKey& key, std::string_view signature, std::span<const unsigned char> data);

}  // namespace odb::updater
