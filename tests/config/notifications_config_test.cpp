/*
 * Tests notifications.toml, which maps table keys under [profiles] to named profiles, in a
 * temporary home folder. A missing file gives an empty map with a log line, and an empty map is
 * saved as the bare [profiles] table so it reads back. A file that fails to parse is logged in
 * full at debug before the error is returned. Missing optional keys take defaults, volume is
 * rounded to two decimals in float, the file is written with keys in byte order, and
 * load-change-save sequences under lock_notifications keep every change.
 */
#include "config/notifications_config.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_home.h"

namespace odb::config {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// The log target whose records these tests check.
constexpr std::string_view kTarget = "app_lib::notifications_config";

// An enabled profile with no paths and the default volume and muted flag, so its file form is
// predictable.
NotificationProfile profile(std::string name) {
    NotificationProfile p;
    p.name = name;
    p.title = "Title " + name;
    p.message = "Message " + name;
    p.enabled = true;
    return p;
}

// The key goes into the header as given, so a key needing quotes must be passed already quoted, as
// the "with blank" case does.
std::string profile_table(const std::string& key, const std::string& body) {
    return "[profiles." + key + "]\n" + body;
}

class NotificationsConfigTest : public odb::testing::TempHomeTest {
protected:
    NotificationsConfigTest() { log::set_console_output(false); }
    log::ScopedCapture capture_;
};

TEST_F(NotificationsConfigTest, MissingFileGivesAnEmptyMap) {
    auto config = load_notifications_config();
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->profiles.empty());
    EXPECT_FALSE(std::filesystem::exists("notifications.toml"));
    EXPECT_EQ(capture_->texts(kTarget),
              std::vector<std::string>{"notifications.toml not found, using default configuration"});
}

TEST_F(NotificationsConfigTest, EmptyMapIsWrittenAsTheBareTable) {
    ASSERT_TRUE(save_notifications_config({}));
    // The bare table is needed: an empty file fails with `profiles` missing, as the parse cases
    // show.
    EXPECT_EQ(read_file("notifications.toml"), "[profiles]\n");
    auto config = load_notifications_config();
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->profiles.empty());
}

TEST_F(NotificationsConfigTest, UnparsableFileIsLoggedFirstThenRefused) {
    struct Case {
        std::string file;
        std::string cause;
    };
    // Required keys are profiles and, in each profile, name, title, message and enabled; volume
    // must be a number and enabled a boolean.
    const Case cases[] = {
        {"", "missing field `profiles` at line 1 column 1"},
        {profile_table("a", "title = \"t\"\nmessage = \"m\"\nenabled = true\n"),
         "missing field `name` for key `profiles.a` at line 1 column 1"},
        {profile_table("a", "name = \"a\"\ntitle = \"t\"\nmessage = \"m\"\n"),
         "missing field `enabled` for key `profiles.a` at line 1 column 1"},
        {profile_table("a", "name = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = \"0.5\"\n"),
         "invalid type: string \"0.5\", expected f32 for key `profiles.a.volume` at line 6 column 10"},
        {profile_table("a", "name = \"a\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = 1\n"),
         "invalid type: integer `1`, expected a boolean for key `profiles.a.enabled` at line 5 column 11"},
        {"profiles = 5\n", "invalid type: integer `5`, expected a map for key `profiles` at line 1 column 12"},
        {"[profiles\n", "Error while parsing table header: expected ']', saw '\\n' at line 1 column 10"},
    };
    for (const auto& c : cases) {
        write_file("notifications.toml", c.file);
        capture_->clear();
        auto config = load_notifications_config();
        ASSERT_FALSE(config) << c.file;
        EXPECT_EQ(config.error().message(), "Failed to parse notifications.toml");
        EXPECT_EQ(config.error().cause()->message(), c.cause) << c.file;
        // The raw file is logged once, after a "TOML content:" prefix, and that is the only record
        // under the target.
        EXPECT_EQ(capture_->texts(kTarget), std::vector<std::string>{"TOML content:\n" + c.file});
    }
}

TEST_F(NotificationsConfigTest, MissingOptionalKeysTakeTheirDefaults) {
    write_file("notifications.toml",
               "[profiles.door]\nname = \"door\"\ntitle = \"Door\"\nmessage = \"Open\"\nenabled = false\n"
               "unknown = [1, 2]\n\n[profiles.bell]\nmessage = \"Ring\"\ntitle = \"Bell\"\nname = \"bell\"\n"
               "enabled = true\nsound_path = \"C:\\\\bell \\\"1\\\".wav\"\nvolume = 0.5\nmuted = true\n");
    auto config = load_notifications_config();
    ASSERT_TRUE(config) << config.error().full_text();
    // Fields in order are name, title, message, sound_path, image_path, enabled, volume and muted;
    // door has no volume or muted, so it gets 1.0 and false.
    NotificationProfile door{"door", "Door", "Open", std::nullopt, std::nullopt, false, 1.0f, false};
    NotificationProfile bell{"bell", "Bell", "Ring", "C:\\bell \"1\".wav", std::nullopt, true, 0.5f, true};
    EXPECT_EQ(config->profiles, (std::map<std::string, NotificationProfile>{{"door", door}, {"bell", bell}}));
    auto texts = capture_->texts(kTarget);
    // The file's content at debug, the load at info, then one debug line per profile in map order,
    // which puts bell before door.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[1], "Loaded notifications configuration from notifications.toml");
    EXPECT_EQ(texts[2], "Loaded profile 'bell': sound_path = Some(\"C:\\\\bell \\\"1\\\".wav\"), volume = 0.5");
    // The log writes the default volume as "1", while the file writes it as "1.0".
    EXPECT_EQ(texts[3], "Loaded profile 'door': sound_path = None, volume = 1");
    // Only the load itself at info: the whole file and a line per profile at every load would fill the log.
    std::vector<log::Level> levels;
    for (const auto& record : capture_->records())
        if (record.target == kTarget)
            levels.push_back(record.level);
    EXPECT_EQ(levels, (std::vector<log::Level>{log::Level::debug, log::Level::info, log::Level::debug,
                                               log::Level::debug}));
    // The unknown key is gone after a save.
    ASSERT_TRUE(save_notifications_config(*config));
    // The unknown key in door does not survive a load and save.
    EXPECT_EQ(read_file("notifications.toml").find("unknown"), std::string::npos);
}

TEST_F(NotificationsConfigTest, VolumeIsRoundedToTwoDecimalsInFloat) {
    struct Case {
        std::string file_value;
        float loaded;
        std::string written;
    };
    // Each value is rounded on load, and the written text must be exactly the two-decimal form; a
    // value too large for float, like 1e39, loads as infinity and is written as inf.
    const Case cases[] = {
        {"0.756", 0.76f, "0.76"},
        {"0.125", 0.13f, "0.13"},
        {"1", 1.0f, "1.0"},
        {"0", 0.0f, "0.0"},
        {"0.29", 0.29f, "0.29"},
        {"0.75", 0.75f, "0.75"},
        // Rounded in double these would give 0.0 and 0.14.
        {"0.005", 0.01f, "0.01"},
        {"0.145", 0.15f, "0.15"},
        {"-0.255", -0.26f, "-0.26"},
        {"2.5", 2.5f, "2.5"},
        {"1e39", HUGE_VALF, "inf"},
        {"inf", HUGE_VALF, "inf"},
    };
    for (const auto& c : cases) {
        write_file("notifications.toml",
                   profile_table("p", "name = \"p\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\nvolume = " +
                                          c.file_value + "\n"));
        auto config = load_notifications_config();
        ASSERT_TRUE(config) << c.file_value << config.error().full_text();
        float volume = config->profiles.at("p").volume;
        EXPECT_EQ(volume, c.loaded) << c.file_value;
        // Rounding a loaded volume again changes nothing, so repeated load and save cycles never
        // drift.
        EXPECT_EQ(round_volume(volume), volume) << "rounding twice changes " << c.file_value;
        ASSERT_TRUE(save_notifications_config(*config));
        // The newlines around the value stop a shorter text from matching inside a longer one,
        // e.g. "0.1" inside "0.13".
        EXPECT_NE(read_file("notifications.toml").find("\nvolume = " + c.written + "\n"), std::string::npos)
            << read_file("notifications.toml");
    }
}

TEST_F(NotificationsConfigTest, VolumeWriterUsesTwoDecimalsWithTiesToEven) {
    EXPECT_EQ(serialize_volume_rounded(0.29f), 0.29);
    // 0.125 is exactly halfway in float, so ties-to-even gives 0.12, although the load rounding in
    // the cases above gives 0.13.
    EXPECT_EQ(serialize_volume_rounded(0.125f), 0.12);  // exactly halfway: the even digit
    EXPECT_EQ(serialize_volume_rounded(0.375f), 0.38);
    EXPECT_EQ(serialize_volume_rounded(1.0f), 1.0);
    // NaN passes through as NaN.
    EXPECT_TRUE(std::isnan(serialize_volume_rounded(std::nanf(""))));
    EXPECT_EQ(record::to_json(profile("x"))["volume"].dump(), "1.0");
    NotificationProfile loud = profile("x");
    loud.volume = 0.29f;
    EXPECT_EQ(record::to_json(loud)["volume"].dump(), "0.29");
    loud.volume = HUGE_VALF;
    // nlohmann's dump writes infinity as null, since JSON has no number for it.
    EXPECT_EQ(record::to_json(loud)["volume"].dump(), "null");
}

TEST_F(NotificationsConfigTest, FileFormIsInByteOrderOfKeys) {
    NotificationsConfig config;
    config.profiles["b"] = profile("b");
    config.profiles["B"] = profile("B");
    // Byte order puts the capital "B" before "a" and "b".
    config.profiles["a"] = profile("a");
    auto with_paths = profile("with blank");
    with_paths.sound_path = "/sounds/ding.wav";
    // An empty image_path is a set value and is written as an empty text, unlike an unset one,
    // which is left out.
    with_paths.image_path = "";
    with_paths.volume = 0.75f;
    with_paths.muted = true;
    config.profiles["with blank"] = with_paths;
    ASSERT_TRUE(save_notifications_config(config));
    auto body = [](const std::string& name) {
        return "name = \"" + name + "\"\ntitle = \"Title " + name + "\"\nmessage = \"Message " + name +
               "\"\nenabled = true\nvolume = 1.0\nmuted = false\n";
    };
    EXPECT_EQ(read_file("notifications.toml"),
              profile_table("B", body("B")) + "\n" + profile_table("a", body("a")) + "\n" +
                  profile_table("b", body("b")) + "\n" +
                  profile_table("\"with blank\"",
                                "name = \"with blank\"\ntitle = \"Title with blank\"\nmessage = \"Message with "
                                "blank\"\nsound_path = \"/sounds/ding.wav\"\nimage_path = \"\"\nenabled = true\n"
                                "volume = 0.75\nmuted = true\n"));
    capture_->clear();
    auto loaded = load_notifications_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, config);
    auto texts = capture_->texts(kTarget);
    // The content record, the load record and one record for each of the four profiles, in the
    // same order as the file.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_TRUE(texts[2].starts_with("Loaded profile 'B'"));
    EXPECT_TRUE(texts[3].starts_with("Loaded profile 'a'"));
    EXPECT_TRUE(texts[4].starts_with("Loaded profile 'b'"));
    EXPECT_TRUE(texts[5].starts_with("Loaded profile 'with blank'"));
    // The JSON list follows the same key order.
    auto list = profiles_to_json(config);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["name"], "B");
    EXPECT_EQ(list[2]["name"], "b");
}

TEST_F(NotificationsConfigTest, KeyAndNameMayDiffer) {
    write_file("notifications.toml",
               profile_table("other", "name = \"first\"\ntitle = \"t\"\nmessage = \"m\"\nenabled = true\n"));
    auto config = load_notifications_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->profiles.at("other").name, "first");
    // The log line uses the table key, not the profile's name field.
    EXPECT_EQ(capture_->texts(kTarget).back(), "Loaded profile 'other': sound_path = None, volume = 1");
}

TEST_F(NotificationsConfigTest, JsonForm) {
    auto bell = profile("bell");
    bell.volume = 0.5f;
    // The JSON form always lists both paths, as null when unset.
    EXPECT_EQ(to_compact_json(record::to_json(bell)),
              R"({"name":"bell","title":"Title bell","message":"Message bell","sound_path":null,"image_path":null,)"
              R"("enabled":true,"volume":0.5,"muted":false})");
    struct Case {
        std::string json;
        std::string outcome;
    };
    const std::string base = R"("name":"n","title":"t","message":"m","enabled":true)";
    // Reading JSON needs name, title, message and enabled, ignores an unknown key, rounds 0.756 to
    // 0.76, and takes no null for volume or muted.
    const Case cases[] = {
        {"{" + base + "}",
         "NotificationProfile { name: \"n\", title: \"t\", message: \"m\", sound_path: None, image_path: None, "
         "enabled: true, volume: 1.0, muted: false }"},
        {"{" + base + R"(,"sound_path":"C:\\a.wav","image_path":null,"volume":0.756,"muted":true,"x":1})",
         "NotificationProfile { name: \"n\", title: \"t\", message: \"m\", sound_path: Some(\"C:\\\\a.wav\"), "
         "image_path: None, enabled: true, volume: 0.76, muted: true }"},
        {R"({"title":"t","message":"m","enabled":true})", "missing field `name`"},
        {R"({"name":"n","message":"m","enabled":true})", "missing field `title`"},
        {R"({"name":"n","title":"t","enabled":true})", "missing field `message`"},
        {R"({"name":"n","title":"t","message":"m"})", "missing field `enabled`"},
        {"{" + base + R"(,"volume":null})", "invalid type: null, expected f32"},
        {"{" + base + R"(,"volume":"1"})", "invalid type: string \"1\", expected f32"},
        {"{" + base + R"(,"muted":null})", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto read = record::read_json<NotificationProfile>(nlohmann::json::parse(c.json));
        // debug_form gives a readable text of the whole record, so each case checks every field at
        // once.
        EXPECT_EQ(read ? record::debug_form(*read) : read.error().message(), c.outcome) << c.json;
    }
}

TEST_F(NotificationsConfigTest, FileSystemErrors) {
    // A folder at the path makes both loading and saving fail with the system's text, and neither
    // logs anything.
    std::filesystem::create_directory("notifications.toml");
    auto loaded = load_notifications_config();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().full_text(), "Failed to read notifications.toml: Is a directory (os error 21)");
    auto saved = save_notifications_config({});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full_text(), "Failed to write notifications.toml: Is a directory (os error 21)");
    EXPECT_TRUE(capture_->texts(kTarget).empty());
}

// Load-change-save sequences under the lock lose no one's change.
TEST_F(NotificationsConfigTest, SequencesUnderTheLockKeepEveryChange) {
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // The lock is held from the load through the save, and the save takes the lock as
                // its proof.
                auto lock = lock_notifications();
                auto config = load_notifications_config();
                ASSERT_TRUE(config);
                auto name = "p" + std::to_string(t) + "_" + std::to_string(i);
                config->profiles[name] = profile(name);
                ASSERT_TRUE(save_notifications_config(*config, lock));
            }
        });
    for (auto& thread : threads)
        thread.join();
    auto config = load_notifications_config();
    ASSERT_TRUE(config);
    // 8 threads adding 10 profiles each give 80; if two sequences overlapped, one save would
    // overwrite the other's addition and the count would fall short.
    EXPECT_EQ(config->profiles.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace odb::config
