#pragma once

#include <array>
#include <string>
#include <string_view>

namespace odb::testing {

// A minisign key pair made with libsodium for one test, and signatures in
// the minisign file format.
struct SigningKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};

    static SigningKey generate();

    // The base64 key line ("RWQ...") and the text of a .pub file.
    std::string public_key_line() const;
    std::string public_key_file() const;

    // The text of a .minisig file over `data`: "ED" signs the BLAKE2b-512
    // hash, "Ed" (legacy) the data itself.
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string_view trusted_comment = "timestamp:1765800000\tfile:package") const;
};

std::string base64(std::string_view bytes);

}  // namespace odb::testing
