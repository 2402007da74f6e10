/*
 * Produces minisign key pairs and signature files for tests with libsodium. generate makes an
 * Ed25519 key pair and a random 8-byte key id. public_key_line base64-encodes the "Ed" tag, the id
 * and the public key, and public_key_file wraps that line with a comment naming the id in hex.
 * sign builds the signature line from the algorithm tag, the id and a detached signature, then
 * signs that signature together with the trusted comment as the global signature. Every binary
 * piece travels as a std::string of raw bytes and is encoded with the original, padded base64
 * variant.
 */
#include "minisign_signer.h"

#include <sodium.h>

#include <vector>

#include <fmt/format.h>

namespace odb::testing {
namespace {

// Copies raw bytes into a std::string unchanged, zero bytes included, so they can be concatenated
// with the tag and the id.
std::string bytes_text(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Makes an Ed25519 detached signature of message with the key's secret key and returns its 64 raw
// bytes.
std::string detached(const SigningKey& key, std::string_view message) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.secret_key.data());
    return bytes_text(signature.data(), signature.size());
}

}  // namespace

std::string base64(std::string_view bytes) {
    // ENCODED_LEN counts the terminating NUL, so the vector has room for it, and the string is
    // then built up to that NUL.
    std::vector<char> text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return std::string(text.data());
}

SigningKey SigningKey::generate() {
    // Without a working libsodium, a default-constructed key is returned and no key pair is made.
    if (sodium_init() < 0)
        return {};
    SigningKey key;
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    randombytes_buf(key.key_id.data(), key.key_id.size());
    return key;
}

std::string SigningKey::public_key_line() const {
    return base64("Ed" + bytes_text(key_id.data(), key_id.size()) + bytes_text(public_key.data(), public_key.size()));
}

std::string SigningKey::public_key_file() const {
    std::string id;
    // The id is written in hex from its last byte to its first, two upper-case digits per byte.
    for (std::size_t i = key_id.size(); i-- > 0;)
        id += fmt::format("{:02X}", key_id[i]);
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", id, public_key_line());
}

std::string SigningKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
    std::string message(data);
    // In the prehashed form, the message signed is the 64-byte BLAKE2b hash of the data:
    // crypto_generichash with BYTES_MAX and no key.
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        message = bytes_text(hash.data(), hash.size());
    }
    std::string signature = detached(*this, message);
    std::string blob = (prehashed ? "ED" : "Ed") + bytes_text(key_id.data(), key_id.size()) + signature;
    // The global signature covers the 64-byte data signature followed by the trusted comment, so
    // any edit to the comment line breaks it.
    std::string global = detached(*this, signature + std::string(trusted_comment));
    return fmt::format("untrusted comment: signature from a test key\n{}\ntrusted comment: {}\n{}\n", base64(blob),
                       trusted_comment, base64(global));
}

}  // namespace odb::testing
