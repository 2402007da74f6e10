/*
 * Reads minisign public keys and checks minisign signatures with libsodium. Key text (a key line,
 * a .pub file, or the base64 of either) goes through file_text, lines_of and decode_base64 to a
 * 42-byte blob: the "Ed" tag, an 8-byte id and the key, which key_from_blob splits. A package is
 * hashed piece by piece with PackageHasher into BLAKE2b-512. verify_signature then checks the
 * 74-byte signature line over that hash, and after that the global signature over the signature
 * plus the trusted comment. Every entry point first calls sodium_ready, whose single sodium_init
 * result is cached for all later calls.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace odb::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm tag (2 bytes) plus key id (8) plus Ed25519 key (32): 42 bytes.
constexpr std::size_t kKeyBlobSize = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
// Same layout with the 64-byte signature in place of the key: 74 bytes.
constexpr std::size_t kSignatureBlobSize = 2 + 8 + crypto_sign_BYTES;

bool sodium_ready() {
    // The static is initialised once, on the first call; a failed sodium_init stays failed for the
    // whole run.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front()))
        text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()))
        text.remove_suffix(1);
    return text;
}

// Standard base64 with padding; none unless the whole text decodes.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    text = trim(text);
    // Every 4 base64 characters decode to at most 3 bytes, and the extra 3 are slack; for example,
    // 8 characters get a 9-byte buffer.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Line breaks inside the text are skipped as ignored characters. Requiring end to reach the
    // end of the text rejects input where decoding stopped early at a character it could not read.
    if (text.empty() || sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), "\r\n", &length, &end,
                                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    // Shrinks to the decoded count so that callers can compare the size with the expected blob
    // size.
    bytes.resize(length);
    return bytes;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // A trailing newline adds no empty last line, because the loop stops once nothing is left.
    // Empty lines inside are kept: "a\r\n\nb\n" gives "a", "", "b".
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Accepts a file's text or the base64 of it: the text form starts with its
// untrusted comment, which is never valid base64.
std::string file_text(std::string_view text) {
    std::string_view trimmed = trim(text);
    if (trimmed.starts_with(kUntrustedPrefix))
        return std::string(trimmed);
    // A raw key line also decodes here, to binary that does not start with the prefix, so callers
    // test the prefix again to tell the two forms apart.
    if (auto decoded = decode_base64(trimmed))
        return std::string(decoded->begin(), decoded->end());
    // Neither form: the text is returned as it is, and the caller's own checks report the failure.
    return std::string(trimmed);
}

Result<PublicKey> key_from_blob(const std::vector<unsigned char>& blob) {
    // Size and "Ed" tag are checked before copying, so the fixed offsets 2 and 10 below stay
    // inside the blob.
    if (blob.size() != kKeyBlobSize || blob[0] != 'E' || blob[1] != 'd')
        return fail("the public key is not a minisign Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), blob.data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), blob.data() + 10, key.key.size());
    return key;
}

bool verify(std::span<const unsigned char> signature, std::span<const unsigned char> message,
            const PublicKey& key) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

}  // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string text;
    // i-- > 0 runs i from 7 down to 0 without wrapping below zero; the bytes 01 02 … 08 print as
    // "0807060504030201".
    for (std::size_t i = key_id.size(); i-- > 0;)
        text += fmt::format("{:02X}", key_id[i]);
    return text;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    if (!sodium_ready())
        return fail("libsodium could not be initialised");
    std::string_view trimmed = trim(text);
    if (trimmed.empty())
        return fail("the public key is empty");
    // The key line itself, unless it is the base64 of a whole .pub file.
    std::string file = file_text(trimmed);
    // Not the text of a .pub file: the trimmed input itself is read as one key line.
    if (!file.starts_with(kUntrustedPrefix)) {
        auto blob = decode_base64(trimmed);
        if (!blob)
            return fail("the public key is not valid base64");
        return key_from_blob(*blob);
    }
    // A .pub file: the first line after the comment.
    for (std::string_view line : lines_of(file)) {
        line = trim(line);
        if (line.empty() || line.starts_with(kUntrustedPrefix))
            continue;
        auto blob = decode_base64(line);
        if (!blob)
            return fail("the public key is not valid base64");
        return key_from_blob(*blob);
    }
    return fail("the public key is empty");
}

PackageHasher::PackageHasher() {
    (void)sodium_ready();
    // No key, and the largest output size, which is the size PackageHash holds.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::add(std::span<const unsigned char> piece) {
    crypto_generichash_update(&state_, piece.data(), piece.size());
}

PackageHash PackageHasher::finish() {
    PackageHash hash{};
    // Writes BYTES_MAX bytes, filling the whole array.
    crypto_generichash_final(&state_, hash.data(), hash.size());
    return hash;
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature, const PackageHash& hash) {
    if (!sodium_ready())
        return fail("libsodium could not be initialised");
    std::string file = file_text(signature);
    auto lines = lines_of(file);
    // The four lines must sit at fixed positions: untrusted comment, signature, trusted comment,
    // global signature. A blank line between them shifts the positions and fails this test.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail("the signature is not a minisign signature with a trusted comment");

    auto blob = decode_base64(lines[1]);
    if (!blob || blob->size() != kSignatureBlobSize)
        return fail("the signature is not a valid minisign signature");
    // The first two bytes of the blob are the algorithm tag, compared as text.
    std::string_view algorithm(reinterpret_cast<const char*>(blob->data()), 2);
    if (algorithm == "Ed")
        return fail("the signature is of minisign's legacy form (Ed), which update packages may not use: "
                    "sign them in the default, prehashed form");
    if (algorithm != "ED")
        return fail(fmt::format("the signature algorithm {} is not supported", algorithm));
    std::array<unsigned char, 8> key_id{};
    std::memcpy(key_id.data(), blob->data() + 2, key_id.size());
    // Checked before any signature work, so a package signed with another key gets a message
    // naming both ids.
    if (key_id != key.key_id)
        return fail(fmt::format("the signature was made with key {}, not with the update key {}", key_id_text(key_id),
                                key_id_text(key.key_id)));

    // The bytes after the tag and the key id: the 64-byte signature over the hash.
    std::span<const unsigned char> signed_hash(blob->data() + 10, crypto_sign_BYTES);
    // In the prehashed form the hash, not the package bytes, is the signed message.
    if (!verify(signed_hash, hash, key))
        return fail("the signature does not match the update package");

    // The trusted comment is only trusted once the global signature holds.
    std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return fail("the signature's global signature is not valid");
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix. A changed comment or a swapped signature therefore fails here.
    std::vector<unsigned char> signed_part(signed_hash.begin(), signed_hash.end());
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (!verify(*global, signed_part, key))
        return fail("the signature's trusted comment does not match its global signature");
    return {};
}

Result<void> verify_signature(const PublicKey& key, std::string_view signature, std::span<const unsigned char> data) {
    if (!sodium_ready())
        return fail("libsodium could not be initialised");
    PackageHasher hasher;
    // Hashes the whole span as one piece; the result matches any split of the same bytes fed to
    // PackageHasher.
    hasher.add(data);
    return verify_signature(key, signature, hasher.finish());
}

}  // namespace odb::updater
