/*
 * Tests the minisign verifier. parse_public_key is tried on the forms a key can be given in, and
 * verify_signature on signatures from the test signer and from the minisign tool itself. The
 * streaming PackageHasher is checked against hashing the data whole. Each kind of bad, foreign or
 * refused signature must get its exact error. Only the prehashed form is accepted; the legacy form
 * is refused with a message of its own.
 */
#include "shell/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace odb::updater {
namespace {

using testing::base64;
using testing::SigningKey;

// Views a string's bytes as unsigned chars without copying, so the string must outlive the span.
std::span<const unsigned char> bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Parses the signer's key line. If that fails, it records a test failure and returns a default
// PublicKey so the caller can go on.
PublicKey key_of(const SigningKey& signer) {
    auto key = parse_public_key(signer.public_key_line());
    EXPECT_TRUE(key) << key.error().message();
    return key.value_or(PublicKey{});
}

// Built with an explicit length so that the embedded zero byte and the bytes after it are kept; a
// plain C-string conversion would stop at the zero.
const std::string kPackage = std::string("\x7f" "ELF new program\0with a zero byte", 32);

TEST(MinisignTest, ReadsThePublicKeyInEachForm) {
    SigningKey signer = SigningKey::generate();
    // Four forms: the bare key line, a whole .pub file with its comment line, that file
    // base64-encoded, and the key line with whitespace around it.
    for (const std::string& form : {signer.public_key_line(), signer.public_key_file(), base64(signer.public_key_file()),
                                    " " + signer.public_key_line() + "\n"}) {
        auto key = parse_public_key(form);
        ASSERT_TRUE(key) << form << ": " << key.error().message();
        EXPECT_EQ(key->key_id, signer.key_id);
        EXPECT_EQ(key->key, signer.public_key);
    }
    EXPECT_EQ(parse_public_key("").error().message(), "the public key is empty");
    EXPECT_EQ(parse_public_key("not a key!").error().message(), "the public key is not valid base64");
    EXPECT_EQ(parse_public_key(base64("Ed short")).error().message(), "the public key is not a minisign Ed25519 key");
}

const std::string kLegacyRefused =
    "the signature is of minisign's legacy form (Ed), which update packages may not use: sign them in the default, "
    "prehashed form";

TEST(MinisignTest, AcceptsThePrehashedFormInTextAndBase64FormAndRefusesTheLegacyOne) {
    SigningKey signer = SigningKey::generate();
    PublicKey key = key_of(signer);
    for (bool prehashed : {true, false}) {
        std::string signature = signer.sign(kPackage, prehashed);
        // Each signature is tried as the .minisig text and as that text base64-encoded, the form
        // in which the manifest carries it.
        for (const std::string& form : {signature, base64(signature)}) {
            auto verified = verify_signature(key, form, bytes(kPackage));
            if (prehashed) {
                EXPECT_TRUE(verified) << verified.error().message();
            } else {
                ASSERT_FALSE(verified);
                EXPECT_EQ(verified.error().message(), kLegacyRefused);
            }
        }
    }
}

TEST(MinisignTest, HashesDataInPiecesAsItHashesItWhole) {
    SigningKey signer = SigningKey::generate();
    PublicKey key = key_of(signer);
    std::string flipped = kPackage;
    flipped.back() ^= 0x01;
    std::string signature = signer.sign(kPackage);
    for (const std::string* data : std::initializer_list<const std::string*>{&kPackage, &flipped}) {
        PackageHasher hasher;
        // Feeds the data in pieces of 5 bytes with a shorter last piece; 32 bytes give six pieces
        // of 5 and one of 2. This shows that finish() yields the same hash as one call over the
        // whole data.
        for (std::size_t at = 0; at < data->size(); at += 5)
            hasher.add(bytes(*data).subspan(at, std::min<std::size_t>(5, data->size() - at)));
        PackageHash hash = hasher.finish();
        // The signature was made over kPackage, so only the unflipped data verifies. The hash path
        // and the raw-bytes path must agree for both inputs.
        EXPECT_EQ(bool(verify_signature(key, signature, hash)), data == &kPackage);
        EXPECT_EQ(bool(verify_signature(key, signature, hash)), bool(verify_signature(key, signature, bytes(*data))));
    }
}

TEST(MinisignTest, RefusesEveryTamperedOrForeignSignature) {
    SigningKey signer = SigningKey::generate();
    SigningKey other = SigningKey::generate();
    // Same key id, different key: the id check passes, so the refusal must come from the signature
    // itself.
    SigningKey same_id_other_key = SigningKey::generate();
    same_id_other_key.key_id = signer.key_id;
    PublicKey key = key_of(signer);

    std::string flipped = kPackage;
    flipped[5] ^= 0x01;
    std::string good = signer.sign(kPackage);
    std::string forged_comment = good;
    // Replaces the 10 characters "timestamp:" with "timestamp:9". This inserts a digit into the
    // trusted comment while the global signature stays as it was.
    forged_comment.replace(forged_comment.find("timestamp:"), 10, "timestamp:9");
    std::string unknown_algorithm = good;
    {
        // Rewrites the algorithm bytes of the signature line.
        auto start = good.find('\n') + 1;
        auto end = good.find('\n', start);
        std::string blob = good.substr(start, end - start);
        // 74 bytes: 2 for the algorithm tag, 8 for the key id and 64 for the signature, as sign
        // lays them out.
        std::string decoded(74, '\0');
        std::size_t length = 0;
        sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), blob.data(), blob.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        // The second tag byte becomes 'X', so the prehashed "ED" reads as "EX", the name the
        // expected error quotes.
        decoded[1] = 'X';
        unknown_algorithm.replace(start, end - start, base64(decoded));
    }

    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        std::string error;
    };
    // Each case differs from the good signature in one way, and each expects an exact message. A
    // foreign key id is therefore reported by id before any signature is checked, while a matching
    // id with another key fails on the signature.
    const Case cases[] = {
        {"one byte flipped", good, flipped, "the signature does not match the update package"},
        {"legacy form", signer.sign(kPackage, false), kPackage, kLegacyRefused},
        {"another key", other.sign(kPackage), kPackage,
         "the signature was made with key " + key_id_text(other.key_id) + ", not with the update key " +
             key_id_text(signer.key_id)},
        {"another key with the same id", same_id_other_key.sign(kPackage), kPackage,
         "the signature does not match the update package"},
        {"altered trusted comment", forged_comment, kPackage,
         "the signature's trusted comment does not match its global signature"},
        {"unknown algorithm", unknown_algorithm, kPackage, "the signature algorithm EX is not supported"},
        {"no trusted comment", good.substr(0, good.find("trusted comment:")), kPackage,
         "the signature is not a minisign signature with a trusted comment"},
        {"not a signature", base64("hello"), kPackage,
         "the signature is not a minisign signature with a trusted comment"},
    };
    for (const Case& c : cases) {
        auto verified = verify_signature(key, c.signature, bytes(c.data));
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
}

// Keys and signatures of the minisign tool itself, in both of its formats
// (the legacy one refused).
class MinisignToolTest : public testing::TempHomeTest {};

// Uses the real minisign binary. -G -W makes a key pair without a password, -S signs with -t as
// the trusted comment, and -l asks for the legacy form.
TEST_F(MinisignToolTest, VerifiesWhatTheMinisignToolSigned) {
    auto folder = temp_home_.root();
    auto pub = (folder / "key.pub").string();
    auto sec = (folder / "key.sec").string();
    int code = -1;
    testing::run_and_capture({"minisign", "-G", "-W", "-p", pub, "-s", sec}, &code);
    ASSERT_EQ(code, 0);
    testing::write_file(folder / "package", kPackage);

    auto key = parse_public_key(testing::read_file(pub));
    ASSERT_TRUE(key) << key.error().message();
    for (bool legacy : {false, true}) {
        std::vector<std::string> command = {"minisign", "-S", "-s", sec, "-m", (folder / "package").string(),
                                            "-t", "release 1.1.0"};
        if (legacy)
            command.push_back("-l");
        testing::run_and_capture(command, &code);
        ASSERT_EQ(code, 0);
        std::string signature = testing::read_file(folder / "package.minisig");
        EXPECT_NE(signature.find("trusted comment: release 1.1.0"), std::string::npos);
        // The tool's signature file is passed base64-encoded for the good data and as plain text
        // for the flipped data, so both input forms are exercised against the tool's output.
        auto verified = verify_signature(*key, base64(signature), bytes(kPackage));
        if (legacy) {
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message(), kLegacyRefused);
            continue;
        }
        EXPECT_TRUE(verified) << verified.error().message();

        std::string flipped = kPackage;
        flipped.back() ^= 0x40;
        EXPECT_FALSE(verify_signature(*key, signature, bytes(flipped)));
    }
}

}  // namespace
}  // namespace odb::updater
