#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// Checks a minisign signature (the text of a .minisig file, or the base64 of
// that text) over `data`: the key id must be the key's, the signature must
// hold over the data ("Ed") or over its BLAKE2b-512 hash ("ED"), and the
// global signature must hold over the signature and the trusted comment.
Result<void> verify_signature(const PublicKey& key, std::string_view signature, std::span<const unsigned char> data);

// The same check over data that arrives in pieces. The prehashed form ("ED")
// hashes each piece as it comes; the legacy form ("Ed") signs the bytes
// themselves, so it keeps them until finish().
class SignatureCheck {
public:
    // Reads the signature and its key id: what can be refused before the data.
    static Result<SignatureCheck> start(const PublicKey& key, std::string_view signature);
    SignatureCheck(SignatureCheck&&) noexcept;
    SignatureCheck& operator=(SignatureCheck&&) noexcept;
    ~SignatureCheck();

    void add(std::span<const unsigned char> piece);
    Result<void> finish();

private:
    struct State;
    explicit SignatureCheck(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace odb::updater
