/*
 * Checks parse_manifest against JSON text and a platform name. It must pick the one platform entry
 * asked for out of several and keep the version text as given while also parsing it as a semantic
 * version. Absent or null notes and an absent pub_date must read as empty, and each malformed or
 * missing field must be named in its own error message.
 */
#include "shell/updater/manifest.h"

#include <gtest/gtest.h>

namespace odb::updater {
namespace {

// The leading v stays in the version text but is dropped from the parsed semantic version. Only
// the linux-x86_64 entry's url and signature are taken, although the linux-aarch64 entry comes
// first in the object.
TEST(ManifestTest, ReadsThePlatformEntryWithAndWithoutNotes) {
    auto manifest = parse_manifest(R"({"version": "v1.4.0", "notes": "Faster start", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-aarch64": {"url": "https://a/arm", "signature": "c2ln"},
                      "linux-x86_64": {"url": "https://a/x64", "signature": "dHdv"}}})",
                                   "linux-x86_64");
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->version, "v1.4.0");
    EXPECT_EQ(manifest->semantic_version.to_string(), "1.4.0");
    EXPECT_EQ(manifest->notes, "Faster start");
    EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(manifest->url, "https://a/x64");
    EXPECT_EQ(manifest->signature, "dHdv");

    // Runs twice: once with no notes key at all and once with notes set to JSON null. Both must
    // read as absent, and pub_date, which is never given here, must be absent too.
    for (const char* notes : {"", R"("notes": null,)"}) {
        auto bare = parse_manifest(std::string(R"({"version": "1.4.0",)") + notes +
                                       R"("platforms": {"linux-x86_64": {"url": "https://a", "signature": "s"}}})",
                                   "linux-x86_64");
        ASSERT_TRUE(bare) << bare.error().message();
        EXPECT_EQ(bare->notes, std::nullopt);
        EXPECT_EQ(bare->pub_date, std::nullopt);
    }
}

TEST(ManifestTest, NamesWhatIsWrong) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Each case breaks one thing in an otherwise plausible manifest. A version that is a number
    // gets the same message as no version at all, and the platform name passed to the parser
    // appears in the entry messages.
    const Case cases[] = {
        {"{", "the update manifest is not valid JSON"},
        {"[]", "the update manifest is not a JSON object"},
        {R"({"platforms": {}})", "the update manifest has no \"version\" text"},
        {R"({"version": 2, "platforms": {}})", "the update manifest has no \"version\" text"},
        {R"({"version": "two", "platforms": {}})",
         "the update manifest's version is invalid: \"two\" is not a semantic version"},
        {R"({"version": "1.0.1", "notes": 5, "platforms": {}})", "the update manifest's \"notes\" is not text"},
        {R"({"version": "1.0.1"})", "the update manifest has no \"platforms\" object"},
        {R"({"version": "1.0.1", "platforms": {"windows-x86_64": {"url": "https://a", "signature": "s"}}})",
         "the update manifest has no entry for linux-x86_64"},
        {R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "the update manifest has no \"url\" text in its linux-x86_64 entry"},
        {R"({"version": "1.0.1", "platforms": {"linux-x86_64": {"url": "https://a"}}})",
         "the update manifest has no \"signature\" text in its linux-x86_64 entry"},
    };
    // The JSON text is streamed into each failure, so a failing case names itself.
    for (const Case& c : cases) {
        auto manifest = parse_manifest(c.json, "linux-x86_64");
        ASSERT_FALSE(manifest) << c.json;
        EXPECT_EQ(manifest.error().message(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace odb::updater
